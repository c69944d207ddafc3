// The self-contained SHA-1, SHA-256, SHA-512 and BLAKE2b engine states of the built-in backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Zarn::Crypto::Detail {

// Zeroes every byte through volatile stores, so the optimiser cannot drop the wipe.
void builtin_secure_wipe(std::span<std::byte> bytes) noexcept;

// builtin_secure_wipe over every byte of one object, for the engines' and key routines' secrets.
template <typename T>
void wipe_object(T& object) noexcept {
    builtin_secure_wipe(std::as_writable_bytes(std::span(&object, 1)));
}

// Compares without early exit; lengths are not secret and differing lengths are unequal at once.
[[nodiscard]] bool builtin_constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

// Every engine follows the same calling order: init, any number of updates, one finalize_into
// (which writes the digest at the start of `out` and leaves the state spent), or wipe.
// The states are plain records so that the exported hasher state can mirror them field for field.

struct Sha1State {
    static constexpr std::size_t kBlockBytes = 64;
    static constexpr std::size_t kDigestBytes = 20;

    std::array<std::uint32_t, 5> h;
    std::array<std::byte, kBlockBytes> buffer;
    std::uint64_t buffered;  // 0..63 between calls
    std::uint64_t total;     // message bytes, modulo 2^64

    void init() noexcept;
    void update(std::span<const std::byte> data) noexcept;
    // `out` must hold at least kDigestBytes.
    void finalize_into(std::span<std::byte> out) noexcept;
    void wipe() noexcept;
};

struct Sha256State {
    static constexpr std::size_t kBlockBytes = 64;
    static constexpr std::size_t kDigestBytes = 32;
    static const std::array<std::uint32_t, 64> kRound;

    std::array<std::uint32_t, 8> h;
    std::array<std::byte, kBlockBytes> buffer;
    std::uint64_t buffered;  // 0..63 between calls
    std::uint64_t total;     // message bytes, modulo 2^64

    void init() noexcept;
    void update(std::span<const std::byte> data) noexcept;
    // `out` must hold at least kDigestBytes.
    void finalize_into(std::span<std::byte> out) noexcept;
    void wipe() noexcept;
};

struct Sha512State {
    static constexpr std::size_t kBlockBytes = 128;
    static constexpr std::size_t kDigestBytes = 64;
    static const std::array<std::uint64_t, 80> kRound;

    std::array<std::uint64_t, 8> h;
    std::array<std::byte, kBlockBytes> buffer;
    std::uint64_t buffered;  // 0..127 between calls
    std::uint64_t total;     // message bytes, modulo 2^64

    void init() noexcept;
    void update(std::span<const std::byte> data) noexcept;
    // `out` must hold at least kDigestBytes.
    void finalize_into(std::span<std::byte> out) noexcept;
    void wipe() noexcept;
};

// Unkeyed BLAKE2b with a 32- or 64-byte digest. Unlike the SHA engines it holds back its last
// block, even a full one, because only finalize knows which block is the last.
struct Blake2bState {
    static constexpr std::size_t kBlockBytes = 128;
    static constexpr std::array<std::uint64_t, 8> kIv = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    // The ten permutations of RFC 7693; rows 10 and 11 repeat rows 0 and 1. A compile-time table,
    // so the unrolled rounds pick their message words without an index load.
    static constexpr std::array<std::array<std::uint8_t, 16>, 12> kSigma = {{
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
        {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
        {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
        {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
        {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
        {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
        {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
        {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
        {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    }};

    std::array<std::uint64_t, 8> h;
    std::uint64_t t0;  // low word of the count of bytes compressed
    std::uint64_t t1;  // high word
    std::array<std::byte, kBlockBytes> buffer;
    std::uint64_t buffered;       // 0..128 between calls
    std::uint64_t digest_length;  // 32 or 64

    void init(std::uint64_t digest_bytes) noexcept;
    void update(std::span<const std::byte> data) noexcept;
    // `out` must hold at least digest_length bytes.
    void finalize_into(std::span<std::byte> out) noexcept;
    void wipe() noexcept;
};

// Engine tags; they double as the algorithm tags of the exported hasher state.
enum class EngineTag : std::uint8_t { Empty = 0, Sha1 = 1, Sha256 = 2, Sha512 = 3, Blake2b = 4 };

// The heap record of a built-in hasher: whichever engine the tag names is the live member.
struct BuiltinHashState {
    union {
        Sha1State sha1;
        Sha256State sha256;
        Sha512State sha512;
        Blake2bState blake2b;
    };
    EngineTag engine;

    // Wipes the live engine and sets the tag to Empty; digest_length survives, as a spent
    // BLAKE2b record keeps it.
    void release_engine() noexcept;
};

}  // namespace Zarn::Crypto::Detail
