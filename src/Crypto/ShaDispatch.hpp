// Runtime choice of the SHA-256 and SHA-512 compression: the CPU's extensions when present, else portable code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Zarn::Crypto::Detail {

using Sha256CompressBlocks = void (*)(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                      std::size_t count) noexcept;
using Sha512CompressBlocks = void (*)(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                      std::size_t count) noexcept;

// Whether this CPU offers the SHA extensions and the SSE4.1 the accelerated SHA-256 needs (CPUID,
// asked once per process).
[[nodiscard]] bool cpu_has_sha_extensions() noexcept;
// Whether this CPU and its operating system offer AVX2 and BMI2, for the accelerated SHA-512.
[[nodiscard]] bool cpu_has_avx2_bmi2() noexcept;
// Whether it also offers AVX-512VL, whose rotations shorten the SHA-512 message schedule.
[[nodiscard]] bool cpu_has_avx512vl() noexcept;

// The compression the calling thread uses now; callers that compress in a loop fetch it once.
[[nodiscard]] Sha256CompressBlocks sha256_compression() noexcept;
[[nodiscard]] Sha512CompressBlocks sha512_compression() noexcept;

// Test seam: while a guard lives, the calling thread's built-in SHA-256 and SHA-512 run the
// portable code even on a CPU with the extensions, so tests reach both paths on one machine.
// Guards nest; the previous choice comes back on destruction.
//   ScopedPortableHashing portable(true);
//   auto digest = hash(HashAlgorithm::Sha256, data, ProviderOptions{"", true});  // portable code
class ScopedPortableHashing {
  public:
    explicit ScopedPortableHashing(bool force_portable) noexcept;
    ~ScopedPortableHashing();
    ScopedPortableHashing(const ScopedPortableHashing&) = delete;
    ScopedPortableHashing& operator=(const ScopedPortableHashing&) = delete;
    ScopedPortableHashing(ScopedPortableHashing&&) = delete;
    ScopedPortableHashing& operator=(ScopedPortableHashing&&) = delete;

  private:
    bool previous_;
};

}  // namespace Zarn::Crypto::Detail
