// Runtime choice of the SHA-256 compression: the CPU's SHA extensions when present, else portable code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Zarn::Crypto::Detail {

using Sha256CompressBlocks = void (*)(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                      std::size_t count) noexcept;

// Whether this CPU offers the SHA extensions and the SSE4.1 the accelerated code needs (CPUID,
// asked once per process).
[[nodiscard]] bool cpu_has_sha_extensions() noexcept;

// The compression the calling thread uses now; callers that compress in a loop fetch it once.
[[nodiscard]] Sha256CompressBlocks sha256_compression() noexcept;

// Test seam: while a guard lives, the calling thread's built-in SHA-256 runs the portable code
// even on a CPU with SHA extensions, so tests reach both paths on one machine. Guards nest; the
// previous choice comes back on destruction.
//   ScopedPortableSha256 portable(true);
//   auto digest = hash(HashAlgorithm::Sha256, data, ProviderOptions{"", true});  // portable code
class ScopedPortableSha256 {
public:
    explicit ScopedPortableSha256(bool force_portable) noexcept;
    ~ScopedPortableSha256();
    ScopedPortableSha256(const ScopedPortableSha256&) = delete;
    ScopedPortableSha256& operator=(const ScopedPortableSha256&) = delete;
    ScopedPortableSha256(ScopedPortableSha256&&) = delete;
    ScopedPortableSha256& operator=(ScopedPortableSha256&&) = delete;

private:
    bool previous_;
};

}  // namespace Zarn::Crypto::Detail
