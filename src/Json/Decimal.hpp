// Exact decimal arithmetic of strict JSON numbers: normal forms, exact-decimal records and the
// locale-free conversions between number texts and doubles.
#pragma once

#include "Zarn/Json/Strict.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// A decimal value as digits x 10^exponent (negated when `negative`), with neither leading nor
// trailing zeros in `digits`; zero has empty digits and exponent 0.
struct NormalizedDecimal {
    bool negative = false;
    bool zero = false;
    std::string digits;
    std::int64_t exponent = 0;

    friend bool operator==(const NormalizedDecimal&, const NormalizedDecimal&) = default;
};

// The normal form of a text of the JSON number grammar.
[[nodiscard]] NormalizedDecimal normalize_decimal(std::string_view text);

// True when both normal forms denote the same value; zeros are equal whatever their signs.
[[nodiscard]] bool same_decimal_value(const NormalizedDecimal& a, const NormalizedDecimal& b) noexcept;

// The exact-decimal record of a number text.
[[nodiscard]] Number make_number(std::string_view text);

// The correctly rounded nearest double of a number text; nothing when the magnitude is too large
// for a finite double or a nonzero value rounds to zero.
[[nodiscard]] std::optional<double> to_nearest_double(std::string_view text) noexcept;

// The shortest decimal digits d1 d2 ... dP that read back as exactly x (closest to x on a tie),
// with x = d1.d2...dP x 10^exponent. Zero gives the single digit 0 and exponent 0.
struct ShortestDigits {
    bool negative = false;
    char digits[24] = {};
    std::size_t count = 0;
    int exponent = 0;

    [[nodiscard]] std::string_view view() const noexcept { return {digits, count}; }
};

// `x` must be finite.
[[nodiscard]] ShortestDigits shortest_digits(double x) noexcept;

// The normal form of the shortest representation of a finite double.
[[nodiscard]] NormalizedDecimal normalize_double(double x);

}  // namespace Zarn::Json::Strict::Detail
