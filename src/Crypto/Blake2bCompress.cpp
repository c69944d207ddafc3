// BLAKE2b compression (RFC 7693, function F) with its twelve rounds unrolled and the message words
// chosen at compile time.
#include <bit>
#include <utility>

#include "Crypto/BuiltinCompress.hpp"
#include "Crypto/ByteOrder.hpp"

namespace Zarn::Crypto::Detail {
namespace {

using WorkVector = std::array<std::uint64_t, 16>;

// The mixing function G over working words A, B, C, D.
template <std::size_t A, std::size_t B, std::size_t C, std::size_t D>
[[gnu::always_inline]] inline void mix(WorkVector& v, std::uint64_t x, std::uint64_t y) noexcept {
    // Additions wrap modulo 2^64. Each step uses the word just changed, so the statements cannot
    // be reordered.
    v[A] = v[A] + v[B] + x;
    v[D] = std::rotr(v[D] ^ v[A], 32);
    v[C] = v[C] + v[D];
    v[B] = std::rotr(v[B] ^ v[C], 24);
    v[A] = v[A] + v[B] + y;
    v[D] = std::rotr(v[D] ^ v[A], 16);
    v[C] = v[C] + v[D];
    v[B] = std::rotr(v[B] ^ v[C], 63);
}

// Message word K of the block, read in place: no copy of the message outlives the compression.
template <std::size_t K>
[[gnu::always_inline]] inline std::uint64_t word(const std::byte* block) noexcept {
    return load_le<std::uint64_t>(block + 8 * K);
}

template <std::size_t R>
[[gnu::always_inline]] inline void round(WorkVector& v, const std::byte* block) noexcept {
    constexpr auto s = Blake2bState::kSigma[R];
    // The first four calls mix the columns of the 4x4 word matrix, the last four its diagonals;
    // the diagonals read what the columns wrote, so the two groups must keep this order.
    mix<0, 4, 8, 12>(v, word<s[0]>(block), word<s[1]>(block));
    mix<1, 5, 9, 13>(v, word<s[2]>(block), word<s[3]>(block));
    mix<2, 6, 10, 14>(v, word<s[4]>(block), word<s[5]>(block));
    mix<3, 7, 11, 15>(v, word<s[6]>(block), word<s[7]>(block));
    mix<0, 5, 10, 15>(v, word<s[8]>(block), word<s[9]>(block));
    mix<1, 6, 11, 12>(v, word<s[10]>(block), word<s[11]>(block));
    mix<2, 7, 8, 13>(v, word<s[12]>(block), word<s[13]>(block));
    mix<3, 4, 9, 14>(v, word<s[14]>(block), word<s[15]>(block));
}

template <std::size_t... R>
[[gnu::always_inline]] inline void compress(Blake2bState& state, const std::byte* block, bool last,
                                            std::index_sequence<R...>) noexcept {
    WorkVector v;
    for (std::size_t i = 0; i < 8; ++i) {
        v[i] = state.h[i];
        v[i + 8] = Blake2bState::kIv[i];
    }
    // The byte counter enters the state here, so it must already include this block's bytes.
    v[12] ^= state.t0;
    v[13] ^= state.t1;
    // Inverting word 14 marks the final block, so it hashes differently from the same bytes
    // followed by more data.
    if (last) v[14] = ~v[14];
    (round<R>(v, block), ...);
    // The old chaining words are xored in as well, so state.h must stay untouched until the rounds
    // end.
    for (std::size_t i = 0; i < 8; ++i) state.h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void blake2b_compress_blocks(Blake2bState& state, const std::byte* blocks, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        state.t0 += Blake2bState::kBlockBytes;
        // An unsigned sum below 128 means t0 wrapped: 2^64 - 128 plus 128 gives 0, and the carry
        // goes into t1.
        if (state.t0 < Blake2bState::kBlockBytes) ++state.t1;
        compress(state, blocks + Blake2bState::kBlockBytes * i, false, std::make_index_sequence<12>{});
    }
}

// Leaves the counter alone: finalize_into adds the buffered bytes first, since the last block may
// hold fewer than 128.
void blake2b_compress_last(Blake2bState& state, const std::byte* block) noexcept {
    compress(state, block, true, std::make_index_sequence<12>{});
}

}  // namespace Zarn::Crypto::Detail
