// Built-in HMAC, HKDF and PBKDF2 over the SHA-1 and SHA-256 engines, with every secret on the stack.
#include "Crypto/BuiltinKeyed.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "Crypto/BuiltinEngines.hpp"
#include "Crypto/ByteOrder.hpp"
#include "Crypto/ShaDispatch.hpp"

namespace Zarn::Crypto::Detail {
namespace {

constexpr std::size_t kHmacBlockBytes = 64;
using Block = std::array<std::byte, kHmacBlockBytes>;

// The inner and outer pads of one HMAC key (RFC 2104).
struct HmacPads {
    Block inner;
    Block outer;

    void wipe() noexcept {
        wipe_object(inner);
        wipe_object(outer);
    }
};

// A key longer than a block is replaced by its digest; a shorter one is zero-padded.
template <typename State>
HmacPads make_pads(std::span<const std::byte> key) noexcept {
    Block key_block{};
    if (key.size() > kHmacBlockBytes) {
        State state;
        state.init();
        state.update(key);
        state.finalize_into(key_block);
        state.wipe();
    } else if (!key.empty()) {
        std::memcpy(key_block.data(), key.data(), key.size());
    }
    HmacPads pads;
    for (std::size_t i = 0; i < kHmacBlockBytes; ++i) {
        pads.inner[i] = key_block[i] ^ std::byte{0x36};
        pads.outer[i] = key_block[i] ^ std::byte{0x5c};
    }
    wipe_object(key_block);
    return pads;
}

// One HMAC evaluation over the concatenation of `parts`, compressing both pads afresh.
template <typename State>
void hmac_with_pads(const HmacPads& pads, std::initializer_list<std::span<const std::byte>> parts,
                    std::span<std::byte> output) noexcept {
    std::array<std::byte, State::kDigestBytes> inner_digest;
    State state;
    state.init();
    state.update(pads.inner);
    for (auto part : parts) state.update(part);
    state.finalize_into(inner_digest);

    state.init();
    state.update(pads.outer);
    state.update(inner_digest);
    state.finalize_into(output);
    state.wipe();
    wipe_object(inner_digest);
}

template <typename State>
void hmac(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> parts,
          std::span<std::byte> output) noexcept {
    HmacPads pads = make_pads<State>(key);
    hmac_with_pads<State>(pads, parts, output);
    pads.wipe();
}

}  // namespace

void builtin_hmac_sha1(std::span<const std::byte> key, std::span<const std::byte> message,
                       std::span<std::byte> output) noexcept {
    hmac<Sha1State>(key, {message}, output);
}

void builtin_hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message,
                         std::span<std::byte> output) noexcept {
    hmac<Sha256State>(key, {message}, output);
}

void builtin_hkdf_sha256(std::span<const std::byte> input_key_material, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> output) noexcept {
    constexpr std::size_t kHash = Sha256State::kDigestBytes;
    const std::array<std::byte, kHash> zero_salt{};
    std::array<std::byte, kHash> prk;
    hmac<Sha256State>(salt.empty() ? std::span<const std::byte>(zero_salt) : salt, {input_key_material}, prk);

    std::array<std::byte, kHash> block{};
    std::size_t previous_bytes = 0;  // T(0) is empty
    std::uint8_t counter = 1;
    for (std::size_t written = 0; written < output.size(); ++counter) {
        const std::byte counter_byte{counter};
        hmac<Sha256State>(prk, {std::span<const std::byte>(block.data(), previous_bytes), info, {&counter_byte, 1}},
                          block);
        previous_bytes = kHash;
        const std::size_t take = std::min(kHash, output.size() - written);
        std::memcpy(output.data() + written, block.data(), take);
        written += take;
    }
    wipe_object(prk);
    wipe_object(block);
}

void builtin_pbkdf2_hmac_sha256(std::span<const std::byte> password, std::span<const std::byte> salt,
                                std::uint32_t iterations, std::span<std::byte> output) noexcept {
    constexpr std::size_t kHash = Sha256State::kDigestBytes;
    HmacPads pads = make_pads<Sha256State>(password);
    // The keyed midstates: each pad compressed once for the whole call instead of once per HMAC.
    Sha256State inner;
    inner.init();
    inner.update(pads.inner);
    Sha256State outer;
    outer.init();
    outer.update(pads.outer);

    // From U2 on, both HMAC halves hash one 64-byte pad block and then 32 bytes, so each takes
    // exactly one more block: the 32 bytes, 0x80, zeros and the bit count of 96 bytes. The
    // inner digest and the next U take turns in the first half of the same block.
    std::array<std::byte, Sha256State::kBlockBytes> block{};
    block[kHash] = std::byte{0x80};
    store_be<std::uint64_t>(block.data() + block.size() - 8, (Sha256State::kBlockBytes + kHash) * 8);
    const Sha256CompressBlocks compress = sha256_compression();
    std::array<std::uint32_t, 8> words;
    std::array<std::uint32_t, 8> t;

    std::uint32_t block_index = 1;
    for (std::size_t written = 0; written < output.size(); ++block_index) {
        std::array<std::byte, 4> index_be;
        store_be<std::uint32_t>(index_be.data(), block_index);
        Sha256State state = inner;
        state.update(salt);
        state.update(index_be);
        state.finalize_into(block);  // U1's inner digest
        state = outer;
        state.update({block.data(), kHash});
        state.finalize_into(block);  // U1
        state.wipe();
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = load_be<std::uint32_t>(block.data() + 4 * i);

        for (std::uint32_t round = 1; round < iterations; ++round) {
            words = inner.h;
            compress(words, block.data(), 1);
            for (std::size_t i = 0; i < words.size(); ++i) store_be(block.data() + 4 * i, words[i]);
            words = outer.h;
            compress(words, block.data(), 1);
            for (std::size_t i = 0; i < words.size(); ++i) {
                store_be(block.data() + 4 * i, words[i]);
                t[i] ^= words[i];
            }
        }

        std::array<std::byte, kHash> t_bytes;
        for (std::size_t i = 0; i < t.size(); ++i) store_be(t_bytes.data() + 4 * i, t[i]);
        const std::size_t take = std::min(kHash, output.size() - written);
        std::memcpy(output.data() + written, t_bytes.data(), take);
        written += take;
        wipe_object(t_bytes);
    }
    wipe_object(words);
    wipe_object(t);
    wipe_object(block);
    inner.wipe();
    outer.wipe();
    pads.wipe();
}

}  // namespace Zarn::Crypto::Detail
