// Locale-free byte-level text helpers: integer parsing, ASCII trimming and case changes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace Zarn::Str {

// What parse_unsigned accepts besides plain decimal digits up to the 64-bit limit.
struct UnsignedRules {
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // 2 to 10: the digits are '0' up to '0' + base - 1.
    unsigned base = 10;
};

// What parse_signed accepts besides an optional '-' and decimal digits within 64 bits.
struct SignedRules {
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // One leading '+', read as no sign at all.
    bool plus_sign = false;
};

// The value of `text` when the whole text is one or more digits of `rules.base` (leading zeros
// allowed) whose value is at most `rules.max`. No sign, space or prefix; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, UnsignedRules rules = {}) noexcept;

// The value of `text` when the whole text is an optional '-' (or '+' when `rules.plus_sign`) and
// one or more decimal digits (leading zeros allowed) whose value lies in [`rules.min`, `rules.max`].
// No space; nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> parse_signed(std::string_view text, SignedRules rules = {}) noexcept;

// True when the whole text is an optional '-' and one or more decimal digits (leading zeros
// allowed) whose value fits a signed 32-bit integer; the value is then stored in `out`.
// No '+', no whitespace. `out` is unspecified after a failure.
[[nodiscard]] bool to_int(std::string_view text, std::int32_t& out) noexcept;

// Whether `c` is tab, LF, VT, FF, CR or space: the white space of the C locale, free of any locale.
[[nodiscard]] bool is_ascii_space(char c) noexcept;

// The view between the first and the last byte that is not tab, LF, VT, FF, CR or space.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;
// The view without the leading, or without the trailing, bytes that trim_ascii drops.
[[nodiscard]] std::string_view trim_ascii_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_ascii_end(std::string_view text) noexcept;

// A copy with A-Z turned into a-z; every other byte, 0x80 and above included, is kept.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

// A copy with a-z turned into A-Z; every other byte, 0x80 and above included, is kept.
[[nodiscard]] std::string to_upper_ascii(std::string_view text);

// A copy with every occurrence of `from` (not empty), left to right and without overlap, turned
// into `to`; replaced text is not searched again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace Zarn::Str
