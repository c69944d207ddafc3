// Strict unsigned numbers of plain digits, as the worker's command line and the completion
// inventory write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Zarn::Archive::Detail {

// The value of `text` read in `base` (2..10): at least one digit, nothing but digits of that
// base (no sign, space or prefix; leading zeros allowed), and at most `max`. Nothing otherwise.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_digits(std::string_view text, unsigned base,
                                                                 std::uint64_t max = UINT64_MAX) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch >= static_cast<char>('0' + base)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace Zarn::Archive::Detail
