// The round function that SHA-256 and SHA-512 share, over each one's word size and constants.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Crypto/BuiltinEngines.hpp"

namespace Zarn::Crypto::Detail {

// The big sigmas are written as nested rotations, which need no copies of the operand:
// rotr(rotr(rotr(x, p) ^ x, q) ^ x, r) = rotr(x, r) ^ rotr(x, q + r) ^ rotr(x, p + q + r).
struct Sha256Rounds {
    using Word = std::uint32_t;
    static constexpr std::size_t kRounds = 64;
    static const std::array<Word, kRounds>& constants() noexcept { return Sha256State::kRound; }
    static Word big_sigma0(Word a) noexcept { return std::rotr(std::rotr(std::rotr(a, 9) ^ a, 11) ^ a, 2); }
    static Word big_sigma1(Word e) noexcept { return std::rotr(std::rotr(std::rotr(e, 14) ^ e, 5) ^ e, 6); }
    static Word small_sigma0(Word w) noexcept { return std::rotr(w, 7) ^ std::rotr(w, 18) ^ (w >> 3); }
    static Word small_sigma1(Word w) noexcept { return std::rotr(w, 17) ^ std::rotr(w, 19) ^ (w >> 10); }
};

struct Sha512Rounds {
    using Word = std::uint64_t;
    static constexpr std::size_t kRounds = 80;
    static const std::array<Word, kRounds>& constants() noexcept { return Sha512State::kRound; }
    static Word big_sigma0(Word a) noexcept { return std::rotr(std::rotr(std::rotr(a, 5) ^ a, 6) ^ a, 28); }
    static Word big_sigma1(Word e) noexcept { return std::rotr(std::rotr(std::rotr(e, 23) ^ e, 4) ^ e, 14); }
    static Word small_sigma0(Word w) noexcept { return std::rotr(w, 1) ^ std::rotr(w, 8) ^ (w >> 7); }
    static Word small_sigma1(Word w) noexcept { return std::rotr(w, 19) ^ std::rotr(w, 61) ^ (w >> 6); }
};

// One round given K[I] + W[I]: only d and h change; the caller renames the variables for the
// next round. c enters only through bc (b ^ c), which the previous round left behind.
template <typename Rounds, typename Word = typename Rounds::Word>
[[gnu::always_inline]] inline void sha2_round(Word a, Word b, Word& d, Word e, Word f, Word g, Word& h, Word& bc,
                                              Word kw) noexcept {
    const Word t1 = h + Rounds::big_sigma1(e) + (g ^ (e & (f ^ g))) + kw;
    // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the next round's b ^ c.
    const Word ab = a ^ b;
    const Word t2 = Rounds::big_sigma0(a) + (b ^ (ab & bc));
    bc = ab;
    d += t1;
    h = t1 + t2;
}

// Rounds I to I + 7 with the variables renamed instead of moved; kw(integral_constant<i>) yields
// K[i] + W[i].
template <typename Rounds, std::size_t I, typename KW, typename Word = typename Rounds::Word>
[[gnu::always_inline]] inline void sha2_eight_rounds(std::array<Word, 8>& v, Word& bc, KW& kw) noexcept {
    auto& [a, b, c, d, e, f, g, h] = v;
    sha2_round<Rounds>(a, b, d, e, f, g, h, bc, kw(std::integral_constant<std::size_t, I + 0>{}));
    sha2_round<Rounds>(h, a, c, d, e, f, g, bc, kw(std::integral_constant<std::size_t, I + 1>{}));
    sha2_round<Rounds>(g, h, b, c, d, e, f, bc, kw(std::integral_constant<std::size_t, I + 2>{}));
    sha2_round<Rounds>(f, g, a, b, c, d, e, bc, kw(std::integral_constant<std::size_t, I + 3>{}));
    sha2_round<Rounds>(e, f, h, a, b, c, d, bc, kw(std::integral_constant<std::size_t, I + 4>{}));
    sha2_round<Rounds>(d, e, g, h, a, b, c, bc, kw(std::integral_constant<std::size_t, I + 5>{}));
    sha2_round<Rounds>(c, d, f, g, h, a, b, bc, kw(std::integral_constant<std::size_t, I + 6>{}));
    sha2_round<Rounds>(b, c, e, f, g, h, a, bc, kw(std::integral_constant<std::size_t, I + 7>{}));
}

}  // namespace Zarn::Crypto::Detail
