// CPUID detection of the SHA extensions and the per-thread override that forces the portable SHA-256.
#include "Crypto/Sha256Dispatch.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "Crypto/BuiltinCompress.hpp"

namespace Zarn::Crypto::Detail {
namespace {

// Picks the SHA-256 compression from a thread-local flag and a CPUID result kept for the whole
// process. sha256_compress_blocks asks sha256_compression for a function pointer on each call, so
// a changed flag takes effect from the next call. ScopedPortableSha256 saves the flag and puts it
// back, so nested guards must end in reverse order, on the thread that created them.
thread_local bool g_force_portable_sha256 = false;

bool detect_sha_extensions() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    // This query overwrites ecx, so the SSSE3 and SSE4.1 bits must be extracted before it.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_sha_extensions() noexcept {
    static const bool has = detect_sha_extensions();
    return has;
}

Sha256CompressBlocks sha256_compression() noexcept {
    if (!g_force_portable_sha256 && cpu_has_sha_extensions()) return sha256_compress_blocks_sha_ni;
    return sha256_compress_blocks_portable;
}

void sha256_compress_blocks(std::array<std::uint32_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept {
    sha256_compression()(h, blocks, count);
}

ScopedPortableSha256::ScopedPortableSha256(bool force_portable) noexcept : previous_(g_force_portable_sha256) {
    g_force_portable_sha256 = force_portable;
}

ScopedPortableSha256::~ScopedPortableSha256() { g_force_portable_sha256 = previous_; }

}  // namespace Zarn::Crypto::Detail
