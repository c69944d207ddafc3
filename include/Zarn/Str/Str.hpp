// Locale-free byte-level text helpers: integer parsing, ASCII trimming and case changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Zarn::Str {

// True when the whole text is an optional '-' and one or more decimal digits (leading zeros
// allowed) whose value fits a signed 32-bit integer; the value is then stored in `out`.
// No '+', no whitespace. `out` is unspecified after a failure.
[[nodiscard]] bool to_int(std::string_view text, std::int32_t& out) noexcept;

// The view between the first and the last byte that is not tab, LF, VT, FF, CR or space.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

// A copy with A-Z turned into a-z; every other byte, 0x80 and above included, is kept.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

// A copy with a-z turned into A-Z; every other byte, 0x80 and above included, is kept.
[[nodiscard]] std::string to_upper_ascii(std::string_view text);

} // namespace Zarn::Str
