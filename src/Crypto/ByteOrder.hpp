// Big- and little-endian loads and stores of 32- and 64-bit words, as the built-in engines read and write them.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>

namespace Zarn::Crypto::Detail {

// The word goes through memcpy because `p` may have any alignment; the caller must supply
// sizeof(Word) readable bytes. The bytes 01 02 03 04 load as 0x01020304 on hosts of either order,
// since the swap is compiled in only where the native order differs.
template <std::unsigned_integral Word>
[[nodiscard]] inline Word load_be(const std::byte* p) noexcept {
    Word value;
    std::memcpy(&value, p, sizeof(Word));
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
}

template <std::unsigned_integral Word>
[[nodiscard]] inline Word load_le(const std::byte* p) noexcept {
    Word value;
    std::memcpy(&value, p, sizeof(Word));
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
}

template <std::unsigned_integral Word>
inline void store_be(std::byte* p, Word value) noexcept {
    // `value` is the function's own copy, so swapping it in place leaves the caller's word alone.
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    std::memcpy(p, &value, sizeof(Word));
}

// 0x01020304 is stored as 04 03 02 01.
template <std::unsigned_integral Word>
inline void store_le(std::byte* p, Word value) noexcept {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    std::memcpy(p, &value, sizeof(Word));
}

}  // namespace Zarn::Crypto::Detail
