// Portable SHA-1, SHA-256 and SHA-512 compression (FIPS 180-4), rounds unrolled and the message
// schedule kept as a rolling window of sixteen words.
#include <bit>
#include <utility>

#include "Crypto/BuiltinCompress.hpp"
#include "Crypto/ByteOrder.hpp"
#include "Crypto/Sha2Rounds.hpp"

namespace Zarn::Crypto::Detail {
namespace {

// ---- SHA-1 -----------------------------------------------------------------------------------

// W[i] for i >= 16, computed into the window slot of W[i - 16].
inline std::uint32_t sha1_expand(std::array<std::uint32_t, 16>& w, std::size_t i) noexcept {
    // Indices i and i - 16 share a slot, so it still holds W[i - 16] until the assignment. For i =
    // 16 the inputs are slots 13, 8, 2 and 0.
    std::uint32_t& slot = w[i & 15];
    slot = std::rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ slot, 1);
    return slot;
}

// Only b and e change, and the caller shifts the argument names for the next round. Rounds must
// run in ascending I, because each expansion reads words that earlier rounds left in the window.
template <std::size_t I>
[[gnu::always_inline]] inline void sha1_round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                                              std::uint32_t& e, std::array<std::uint32_t, 16>& w,
                                              const std::byte* block) noexcept {
    std::uint32_t word;
    if constexpr (I < 16) {
        word = w[I] = load_be<std::uint32_t>(block + 4 * I);
    } else {
        word = sha1_expand(w, I);
    }
    std::uint32_t f;
    std::uint32_t k;
    if constexpr (I < 20) {
        // Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a
        // complement of b.
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (I < 60) {
        // Bitwise majority: b = 1, c = 0, d = 1 gives 0 | (1 & 1) = 1.
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    e += std::rotl(a, 5) + f + k + word;
    // Must come after f is computed, which needs b unrotated.
    b = std::rotl(b, 30);
}

// Five rounds with the working variables renamed instead of moved.
template <std::size_t I>
[[gnu::always_inline]] inline void sha1_five_rounds(std::array<std::uint32_t, 5>& v, std::array<std::uint32_t, 16>& w,
                                                    const std::byte* block) noexcept {
    auto& [a, b, c, d, e] = v;
    sha1_round<I + 0>(a, b, c, d, e, w, block);
    // The previous round left its new value in e, which now plays the part of a. After five such
    // shifts each name is back in its first position, so the next group can start from the same
    // order.
    sha1_round<I + 1>(e, a, b, c, d, w, block);
    sha1_round<I + 2>(d, e, a, b, c, w, block);
    sha1_round<I + 3>(c, d, e, a, b, w, block);
    sha1_round<I + 4>(b, c, d, e, a, w, block);
}

// The comma fold runs the groups from left to right. With indices 0 to 15 they start at rounds 0,
// 5, ... 75, which makes eighty rounds.
template <std::size_t... Group>
[[gnu::always_inline]] inline void sha1_block(std::array<std::uint32_t, 5>& h, std::array<std::uint32_t, 16>& w,
                                              const std::byte* block, std::index_sequence<Group...>) noexcept {
    std::array<std::uint32_t, 5> v = h;
    (sha1_five_rounds<5 * Group>(v, w, block), ...);
    // The rounds worked on the copy v, so h still holds the state from before this block and the
    // sum chains it into the next one.
    for (std::size_t i = 0; i < 5; ++i) h[i] += v[i];
}

// ---- SHA-256 and SHA-512 ---------------------------------------------------------------------

template <typename Rounds>
using Window = std::array<typename Rounds::Word, 16>;

// W[I]: read from the block for the first sixteen rounds, then expanded into the window slot of W[I - 16].
template <typename Rounds, std::size_t I>
[[gnu::always_inline]] inline typename Rounds::Word schedule_word(Window<Rounds>& w, const std::byte* block) noexcept {
    using Word = typename Rounds::Word;
    if constexpr (I < 16) {
        w[I] = load_be<Word>(block + sizeof(Word) * I);
    } else {
        // The slot already holds W[I - 16], so += supplies that term. For I = 16 it adds to slot 0
        // from slots 1, 9 and 14.
        w[I & 15] += Rounds::small_sigma0(w[(I - 15) & 15]) + w[(I - 7) & 15] + Rounds::small_sigma1(w[(I - 2) & 15]);
    }
    return w[I & 15];
}

template <typename Rounds, std::size_t... Group, typename Word = typename Rounds::Word>
[[gnu::always_inline]] inline void sha2_block(std::array<Word, 8>& h, Window<Rounds>& w, const std::byte* block,
                                              std::index_sequence<Group...>) noexcept {
    std::array<Word, 8> v = h;
    // Seeds b ^ c for round 0; after that each round leaves its own a ^ b here for the next.
    Word bc = v[1] ^ v[2];
    // The index travels as a type so schedule_word can choose between loading and expanding at
    // compile time. Each index must be requested once and in order, since a call changes the
    // window.
    auto kw = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        return Rounds::constants()[I] + schedule_word<Rounds, I>(w, block);
    };
    (sha2_eight_rounds<Rounds, 8 * Group>(v, bc, kw), ...);
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
}

template <typename Rounds, typename Word = typename Rounds::Word>
void sha2_compress_blocks(std::array<Word, 8>& h, const std::byte* blocks, std::size_t count) noexcept {
    // Needs no initial values: the first sixteen rounds of each block fill every slot before any
    // expansion reads one.
    Window<Rounds> w;
    for (std::size_t i = 0; i < count; ++i) {
        // A block is sixteen words, so the step is 64 bytes for SHA-256 and 128 for SHA-512, with
        // 8 and 10 groups of eight rounds.
        sha2_block<Rounds>(h, w, blocks + 16 * sizeof(Word) * i, std::make_index_sequence<Rounds::kRounds / 8>{});
    }
    wipe_object(w);
}

}  // namespace

void sha1_compress_blocks(std::array<std::uint32_t, 5>& h, const std::byte* blocks, std::size_t count) noexcept {
    std::array<std::uint32_t, 16> w;
    // A count of zero skips the loop and leaves h unchanged.
    for (std::size_t i = 0; i < count; ++i) sha1_block(h, w, blocks + 64 * i, std::make_index_sequence<16>{});
    wipe_object(w);
}

void sha256_compress_blocks_portable(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                     std::size_t count) noexcept {
    sha2_compress_blocks<Sha256Rounds>(h, blocks, count);
}

void sha512_compress_blocks_portable(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                     std::size_t count) noexcept {
    sha2_compress_blocks<Sha512Rounds>(h, blocks, count);
}

}  // namespace Zarn::Crypto::Detail
