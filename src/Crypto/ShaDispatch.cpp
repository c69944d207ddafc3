// CPUID detection of the SHA extensions, AVX2, BMI2 and AVX-512VL, and the per-thread override that
// forces the portable SHA-256 and SHA-512.
#include "Crypto/ShaDispatch.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "Crypto/BuiltinCompress.hpp"

namespace Zarn::Crypto::Detail {
namespace {

// Chooses the SHA-256 and SHA-512 compression from a thread-local override and CPU features that
// are detected once per process. The two compress_blocks functions fetch a pointer from the
// matching selector and call it at once, so a changed flag takes effect from the next call, while
// a pointer fetched earlier keeps its old choice. ScopedPortableHashing saves and restores the
// flag, so nested guards must end in reverse order on the thread that created them.
thread_local bool g_force_portable_hashing = false;

bool detect_sha_extensions() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    // Leaf 7 overwrites ecx, so the leaf 1 bits are extracted first.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

bool detect_avx2_bmi2() noexcept {
#if defined(__x86_64__)
    // The compiler's CPUID probe also checks that the operating system saves the vector registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

bool detect_avx512vl() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_sha_extensions() noexcept {
    // The static is initialised on the first call, and the language makes concurrent first calls
    // wait for that one detection.
    static const bool has = detect_sha_extensions();
    return has;
}

bool cpu_has_avx2_bmi2() noexcept {
    static const bool has = detect_avx2_bmi2();
    return has;
}

bool cpu_has_avx512vl() noexcept {
    // Requires AVX2 and BMI2 as well, because the AVX-512 variant is compiled for both.
    static const bool has = cpu_has_avx2_bmi2() && detect_avx512vl();
    return has;
}

Sha256CompressBlocks sha256_compression() noexcept {
    if (!g_force_portable_hashing && cpu_has_sha_extensions()) return sha256_compress_blocks_sha_ni;
    return sha256_compress_blocks_portable;
}

Sha512CompressBlocks sha512_compression() noexcept {
    // With the flag set, the test short-circuits and no CPU detection runs.
    if (g_force_portable_hashing || !cpu_has_avx2_bmi2()) return sha512_compress_blocks_portable;
    return cpu_has_avx512vl() ? sha512_compress_blocks_avx512 : sha512_compress_blocks_avx2;
}

void sha256_compress_blocks(std::array<std::uint32_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept {
    sha256_compression()(h, blocks, count);
}

void sha512_compress_blocks(std::array<std::uint64_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept {
    sha512_compression()(h, blocks, count);
}

// The old flag is saved before the body replaces it. Passing false inside an outer forcing guard
// allows acceleration again until this guard ends.
ScopedPortableHashing::ScopedPortableHashing(bool force_portable) noexcept : previous_(g_force_portable_hashing) {
    g_force_portable_hashing = force_portable;
}

ScopedPortableHashing::~ScopedPortableHashing() { g_force_portable_hashing = previous_; }

}  // namespace Zarn::Crypto::Detail
