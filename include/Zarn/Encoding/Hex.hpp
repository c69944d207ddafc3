// Lowercase hexadecimal encoding of bytes and its strict decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Zarn::Encoding::Hex {

// Two lowercase digits per byte, high nibble first; no bytes give the empty text.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::span<const std::byte> bytes);
// The bytes of a text taken as raw bytes (for example a digest held in a std::string).
[[nodiscard]] std::string encode(std::string_view bytes);

// The value (0 to 15) of one hex digit of either case, or -1 for any other byte.
[[nodiscard]] int digit_value(char c) noexcept;

// Whether every byte of `text` is a hex digit of either case; the empty text is.
[[nodiscard]] bool all_digits(std::string_view text) noexcept;
// Whether `text` is exactly `count` hex digits of either case (the shape of a digest, key or commit).
[[nodiscard]] bool all_digits(std::string_view text, std::size_t count) noexcept;
// Whether `text` is exactly `count` lowercase hex digits: the one spelling of a value that names a
// file, so that no other text can name a path or a second file for the same value.
[[nodiscard]] bool all_lowercase_digits(std::string_view text, std::size_t count) noexcept;

// The bytes of an even number of hex digits (either case); nothing for an odd length or any
// other byte. The empty text gives a present, empty result.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace Zarn::Encoding::Hex
