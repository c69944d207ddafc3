// Exact decimal normal forms of JSON numbers, their int64 and nearest-double readings and the
// shortest digits of a double.
#include "Json/Decimal.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace Zarn::Json::Strict::Detail {
namespace {

// Brings number texts and doubles to one common form, digits times a power of ten, so that they
// can be compared exactly. A text is split by normalize_decimal and a double by shortest_digits,
// and both paths end in strip_zeros, which makes equal nonzero values equal field by field. The
// record built by make_number joins this form with an int64 reading and a nearest double, and
// falls back on the decimal magnitude when no finite double comes out.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Exponent digits beyond this count cannot change the outcome and would only overflow.
constexpr std::int64_t kExponentCountCap = 1'000'000'000;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Addition can only overflow towards the sign of both operands, so the sign of b alone picks the
// bound.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b < 0 ? kInt64Min : kInt64Max;
    }
    return sum;
}

// Drops leading and trailing zeros of `n.digits`, moving the trailing ones into the exponent.
void strip_zeros(NormalizedDecimal& n) {
    const std::size_t first = n.digits.find_first_not_of('0');
    if (first == std::string::npos) {
        n.zero = true;
        n.digits.clear();
        n.exponent = 0;
        return;
    }
    const std::size_t last = n.digits.find_last_not_of('0');
    const std::size_t trailing = n.digits.size() - 1 - last;
    // The tail goes first because `last` is an index into the string before its head is cut. For
    // "0150" with exponent -2, first is 1, last is 2 and trailing is 1, which leaves "15" and
    // exponent -1.
    n.digits.erase(last + 1);
    n.digits.erase(0, first);
    n.exponent = saturating_add(n.exponent, static_cast<std::int64_t>(trailing));
}

// Reads the integral value of a nonzero normal form into `out` when it lies in the int64 range.
bool exact_int64(const NormalizedDecimal& n, std::int64_t& out) noexcept {
    // The magnitude is built unsigned since the negative range reaches one further, to 2^63.
    const std::uint64_t limit = n.negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(kInt64Max);
    std::uint64_t value = 0;
    for (const char digit : n.digits) {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(digit - '0'), &value) || value > limit) {
            return false;
        }
    }
    // A huge exponent costs little: the value is at least 1 and grows tenfold each round, so the
    // check inside ends the loop within 19 rounds or so. A zero value would not, hence the nonzero
    // precondition.
    for (std::int64_t i = 0; i < n.exponent; ++i) {
        if (value > static_cast<std::uint64_t>(kInt64Max / 10)) {
            return false;
        }
        value *= 10;
    }
    if (value > limit) {
        return false;
    }
    // Negating while unsigned avoids signed overflow for 2^63, which becomes the smallest int64.
    out = n.negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return true;
}

}  // namespace

NormalizedDecimal normalize_decimal(std::string_view text) {
    NormalizedDecimal n;
    if (text.empty() || text == "-") {
        n.zero = true;
        return n;
    }
    n.negative = text.front() == '-';
    std::size_t pos = n.negative ? 1 : 0;
    n.digits.reserve(text.size());
    while (pos < text.size() && is_digit(text[pos])) {
        n.digits.push_back(text[pos++]);
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t fraction_start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            n.digits.push_back(text[pos++]);
        }
        // The point is dropped from the digits and paid for here: "1.50e3" gives "150" with -2,
        // then 1 after the exponent part, and strip_zeros turns that into "15" with 2.
        n.exponent = -static_cast<std::int64_t>(pos - fraction_start);
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exponent_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            exponent_negative = text[pos] == '-';
            ++pos;
        }
        std::int64_t count = 0;
        for (; pos < text.size() && is_digit(text[pos]); ++pos) {
            if (count < kExponentCountCap) {
                count = count * 10 + (text[pos] - '0');
            }
        }
        n.exponent = saturating_add(n.exponent, exponent_negative ? -count : count);
    }
    strip_zeros(n);
    return n;
}

// Zeros are settled first because "-0" and "0" differ in `negative`. For the rest, comparing
// fields is enough only because both forms have been stripped.
bool same_decimal_value(const NormalizedDecimal& a, const NormalizedDecimal& b) noexcept {
    if (a.zero || b.zero) {
        return a.zero && b.zero;
    }
    return a.negative == b.negative && a.exponent == b.exponent && a.digits == b.digits;
}

std::optional<double> to_nearest_double(std::string_view text) noexcept {
    double x = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
    // The whole text must be consumed, so a valid number followed by other characters gives
    // nothing.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(x)) {
        return std::nullopt;
    }
    return x;
}

Number make_number(std::string_view text) {
    const NormalizedDecimal n = normalize_decimal(text);
    Number number;
    number.text = std::string(text);
    if (n.zero) {
        number.is_integral = true;
        number.fits_int64 = true;
    } else {
        // With trailing zeros stripped, a negative exponent means a real fraction: "1.0" counts as
        // integral, "1.5" does not.
        number.is_integral = n.exponent >= 0;
        number.fits_int64 = number.is_integral && exact_int64(n, number.int64_value);
    }
    if (const auto x = to_nearest_double(text)) {
        number.double_status = DoubleStatus::Finite;
        number.double_value = *x;
        return number;
    }
    std::int64_t magnitude = 0;
    // The value lies below 10^magnitude and not below a tenth of that, which tells too large from
    // too small: 1e400 gives 1 + 400 = 401, 1e-400 gives -399. The digit count is not negative, so
    // the sum can overflow only upwards.
    const bool overflows = __builtin_add_overflow(static_cast<std::int64_t>(n.digits.size()), n.exponent, &magnitude);
    const bool negative = !text.empty() && text.front() == '-';
    if (overflows || magnitude > 0) {
        number.double_status = DoubleStatus::Overflow;
        number.double_value =
            negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
        number.double_status = DoubleStatus::Underflow;
        number.double_value = negative ? -0.0 : 0.0;
    }
    return number;
}

ShortestDigits shortest_digits(double x) noexcept {
    ShortestDigits shortest;
    shortest.negative = std::signbit(x);
    char buffer[64];
    // Scientific notation gives the shortest round-trip digits in a fixed shape: d[.ddd]e(+|-)XX.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    const char* pos = buffer;
    const char* const end = result.ptr;
    while (pos != end && *pos != 'e') {
        if (*pos != '.') {
            shortest.digits[shortest.count++] = *pos;
        }
        ++pos;
    }
    ++pos;  // past 'e'
    const bool exponent_negative = *pos == '-';
    // std::from_chars refuses a leading '+', so the sign is read by hand and skipped.
    ++pos;  // past the exponent's sign
    int exponent = 0;
    std::from_chars(pos, end, exponent);
    shortest.exponent = exponent_negative ? -exponent : exponent;
    return shortest;
}

NormalizedDecimal normalize_double(double x) {
    NormalizedDecimal n;
    if (x == 0.0) {
        n.zero = true;
        n.negative = std::signbit(x);
        return n;
    }
    const ShortestDigits shortest = shortest_digits(x);
    n.negative = shortest.negative;
    n.digits.assign(shortest.view());
    // Moves the point from after the first digit to after the last: 1500 prints as 1.5e+03, so two
    // digits and exponent 3 give 15 x 10^2.
    n.exponent = shortest.exponent - static_cast<std::int64_t>(shortest.count) + 1;
    strip_zeros(n);
    return n;
}

}  // namespace Zarn::Json::Strict::Detail
