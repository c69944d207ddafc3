// SHA-512 compression with the message schedule computed two words at a time in vector registers
// and the rounds on BMI2 rotations, compiled for AVX2 and BMI2 per function so the program still
// runs on CPUs without them; the dispatch calls it only after CPUID said yes. Where the CPU also
// has AVX-512VL, the schedule rotates with one instruction instead of two shifts and an or, and
// folds three-way exclusive ors into one.
#include "Crypto/BuiltinCompress.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

#include "Crypto/Sha2Rounds.hpp"

namespace Zarn::Crypto::Detail {
namespace {

#define ZARN_SHA512_TARGET gnu::target("avx2,bmi2")

// Lane-wise rotate right of both 64-bit words. The AVX-512VL forms here are written in assembly so
// that one body serves both entry points: the compiler would not inline an AVX-512 helper into
// the AVX2 code.
template <int N, bool kEvex>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline __m128i rotr64(__m128i x) noexcept {
    if constexpr (kEvex) {
        __m128i rotated;
        asm("vprorq %2, %1, %0" : "=x"(rotated) : "x"(x), "i"(N));
        return rotated;
    } else {
        return _mm_or_si128(_mm_srli_epi64(x, N), _mm_slli_epi64(x, 64 - N));
    }
}

// a ^ b ^ c, in one instruction with AVX-512VL.
template <bool kEvex>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline __m128i xor3(__m128i a, __m128i b, __m128i c) noexcept {
    if constexpr (kEvex) {
        asm("vpternlogq $0x96, %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
        return a;
    } else {
        return _mm_xor_si128(_mm_xor_si128(a, b), c);
    }
}

// The message words live as eight pairs: slot j holds W[2j], W[2j + 1] modulo the sixteen-word
// window, and `kw` holds K[i] + W[i] for the next sixteen rounds.
struct Schedule {
    __m128i pairs[8];
    std::uint64_t* kw;
};

// W[t], W[t + 1] for t = 2P + 16, replacing the pair W[t - 16], W[t - 15] in slot P % 8.
template <std::size_t P, bool kEvex>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline void next_pair(Schedule& s) noexcept {
    constexpr std::size_t j = P % 8;
    __m128i* x = s.pairs;
    const __m128i w15 = _mm_alignr_epi8(x[(j + 1) % 8], x[j], 8);           // W[t - 15], W[t - 14]
    const __m128i w7 = _mm_alignr_epi8(x[(j + 5) % 8], x[(j + 4) % 8], 8);  // W[t - 7], W[t - 6]
    const __m128i w2 = x[(j + 7) % 8];                                      // W[t - 2], W[t - 1]
    const __m128i s0 = xor3<kEvex>(rotr64<1, kEvex>(w15), rotr64<8, kEvex>(w15), _mm_srli_epi64(w15, 7));
    const __m128i s1 = xor3<kEvex>(rotr64<19, kEvex>(w2), rotr64<61, kEvex>(w2), _mm_srli_epi64(w2, 6));
    x[j] = _mm_add_epi64(_mm_add_epi64(x[j], s0), _mm_add_epi64(w7, s1));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha512State::kRound.data() + 2 * P + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.kw + 2 * j), _mm_add_epi64(x[j], k));
}

// Eight rounds from kw, then the four pairs of the schedule that reuse their kw slots.
template <std::size_t Group, bool kEvex>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline void eight_rounds_ahead(std::array<std::uint64_t, 8>& v,
                                                                          std::uint64_t& bc, Schedule& s) noexcept {
    auto kw = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) { return s.kw[I & 15]; };
    sha2_eight_rounds<Sha512Rounds, 8 * Group>(v, bc, kw);
    if constexpr (Group < 8) {
        next_pair<4 * Group + 0, kEvex>(s);
        next_pair<4 * Group + 1, kEvex>(s);
        next_pair<4 * Group + 2, kEvex>(s);
        next_pair<4 * Group + 3, kEvex>(s);
    }
}

template <bool kEvex, std::size_t... Group>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline void block_rounds(std::array<std::uint64_t, 8>& h, Schedule& s,
                                                                    const std::byte* block,
                                                                    std::index_sequence<Group...>) noexcept {
    const __m128i byte_swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (std::size_t j = 0; j < 8; ++j) {
        s.pairs[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * j)), byte_swap);
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha512State::kRound.data() + 2 * j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.kw + 2 * j), _mm_add_epi64(s.pairs[j], k));
    }
    std::array<std::uint64_t, 8> v = h;
    std::uint64_t bc = v[1] ^ v[2];
    (eight_rounds_ahead<Group, kEvex>(v, bc, s), ...);
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
}

template <bool kEvex>
[[ZARN_SHA512_TARGET, gnu::always_inline]] inline void compress_blocks(std::array<std::uint64_t, 8>& h,
                                                                       const std::byte* blocks,
                                                                       std::size_t count) noexcept {
    alignas(16) std::array<std::uint64_t, 16> kw;
    Schedule schedule{{}, kw.data()};
    for (std::size_t i = 0; i < count; ++i) {
        block_rounds<kEvex>(h, schedule, blocks + 128 * i, std::make_index_sequence<10>{});
    }
    wipe_object(kw);
}

}  // namespace

[[ZARN_SHA512_TARGET]] void sha512_compress_blocks_avx2(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                                        std::size_t count) noexcept {
    compress_blocks<false>(h, blocks, count);
}

[[ZARN_SHA512_TARGET]] void sha512_compress_blocks_avx512(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                                          std::size_t count) noexcept {
    compress_blocks<true>(h, blocks, count);
}

}  // namespace Zarn::Crypto::Detail

#else

namespace Zarn::Crypto::Detail {

// Not an x86-64 build: the dispatch never selects these, but keep them correct.
void sha512_compress_blocks_avx2(std::array<std::uint64_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept {
    sha512_compress_blocks_portable(h, blocks, count);
}

void sha512_compress_blocks_avx512(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                   std::size_t count) noexcept {
    sha512_compress_blocks_portable(h, blocks, count);
}

}  // namespace Zarn::Crypto::Detail

#endif
