// SHA-256 compression on the CPU's SHA extensions (SHA-NI), compiled for them per function so the
// program still runs on CPUs without them; ShaDispatch.cpp calls it only after CPUID said yes.
#include "Crypto/BuiltinCompress.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <utility>

namespace Zarn::Crypto::Detail {
namespace {

#define ZARN_SHA_NI_TARGET gnu::target("sha,sse4.1,ssse3")

// The four message registers hold W[4g..4g+3] for group g in slot g % 4; each group of four
// rounds also advances the schedule of the groups three and one ahead (sha256msg1, sha256msg2).
template <int G>
[[ZARN_SHA_NI_TARGET, gnu::always_inline]] inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4],
                                                                   const std::byte* block) noexcept {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    if constexpr (G < 4) {
        msg[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), byte_swap);
    }
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha256State::kRound.data() + 4 * G));
    __m128i words = _mm_add_epi32(msg[G % 4], k);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (G >= 3 && G <= 14) {
        __m128i& next = msg[(G + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[G % 4], msg[(G + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, msg[G % 4]);
    }
    words = _mm_shuffle_epi32(words, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (G >= 1 && G <= 12) {
        msg[(G + 3) % 4] = _mm_sha256msg1_epu32(msg[(G + 3) % 4], msg[G % 4]);
    }
}

template <int... G>
[[ZARN_SHA_NI_TARGET, gnu::always_inline]] inline void all_rounds(__m128i& abef, __m128i& cdgh, const std::byte* block,
                                                                  std::integer_sequence<int, G...>) noexcept {
    __m128i msg[4];  // a plain array: std::array would drop the vector type's attributes
    (four_rounds<G>(abef, cdgh, msg, block), ...);
}

}  // namespace

[[ZARN_SHA_NI_TARGET]] void sha256_compress_blocks_sha_ni(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                                          std::size_t count) noexcept {
    // The instructions want the state as ABEF and CDGH; h holds A..H in order.
    const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (std::size_t i = 0; i < count; ++i) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        all_rounds(abef, cdgh, blocks + 64 * i, std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace Zarn::Crypto::Detail

#else

namespace Zarn::Crypto::Detail {

// No SHA extensions on this architecture; the dispatch never selects this, but keep it correct.
void sha256_compress_blocks_sha_ni(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                   std::size_t count) noexcept {
    sha256_compress_blocks_portable(h, blocks, count);
}

}  // namespace Zarn::Crypto::Detail

#endif
