// Integer parsing, ASCII trimming and case changes over bytes.
#include "Zarn/Str/Str.hpp"

namespace Zarn::Str {
// The text must consist of digits alone: a sign, a space or an empty text gives nullopt. Bases
// above 10 are refused because only '0' to '9' are understood as digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, UnsignedRules rules) noexcept {
    if (text.empty() || rules.base < 2 || rules.base > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Bytes below '0' wrap to large values, so one comparison rejects every non-digit.
        const std::uint64_t digit = static_cast<unsigned char>(c) - static_cast<unsigned char>('0');
        // Tests value * base + digit <= max without computing it, since the product could wrap.
        // With max 255 and base 10, after "25" a 5 passes because (255 - 5) / 10 is 25, but a 6
        // fails because (255 - 6) / 10 is 24. Testing `digit > rules.max` first keeps the
        // subtraction from wrapping.
        if (digit >= rules.base || digit > rules.max || value > (rules.max - digit) / rules.base) return std::nullopt;
        value = value * rules.base + digit;
    }
    return value;
}

// Takes off one sign and leaves the rest to `parse_unsigned`, so "-" fails as empty and "--1" on
// its second sign. A '+' that the rules do not allow stays in the text and fails as a non-digit.
std::optional<std::int64_t> parse_signed(std::string_view text, SignedRules rules) noexcept {
    const bool negative = text.starts_with('-');
    if (negative || (rules.plus_sign && text.starts_with('+'))) text.remove_prefix(1);
    // The most negative value has a magnitude one above the largest positive one.
    constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
    const auto magnitude = parse_unsigned(text, {.max = negative ? kNegativeLimit : kNegativeLimit - 1});
    if (!magnitude) return std::nullopt;
    // The negation is done unsigned, where wrapping is defined: a magnitude of 2^63 maps to itself
    // and converts to the lowest int64, which a signed negation could not reach without overflow.
    const auto value = static_cast<std::int64_t>(negative ? std::uint64_t{0} - *magnitude : *magnitude);
    if (value < rules.min || value > rules.max) return std::nullopt;
    return value;
}

// `out` keeps its old value when the text is malformed or outside the 32-bit range.
bool to_int(std::string_view text, std::int32_t& out) noexcept {
    const auto value = parse_signed(
        text, {.min = std::numeric_limits<std::int32_t>::min(), .max = std::numeric_limits<std::int32_t>::max()});
    if (!value) return false;
    out = static_cast<std::int32_t>(*value);
    return true;
}

// The range from '\t' to '\r' also covers line feed, vertical tab and form feed. The locale plays
// no part.
bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's bytes and must not outlive them; text of spaces alone
// gives an empty view.
std::string_view trim_ascii(std::string_view text) noexcept { return trim_ascii_end(trim_ascii_start(text)); }

std::string_view trim_ascii_start(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trim_ascii_end(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes outside 'A' to 'Z' are copied as they are, so multi-byte UTF-8 characters come through
// unchanged.
std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - ('a' - 'A'));
        }
    }
    return out;
}

// Works left to right over the source and never searches the replaced text again: "aa" to "a"
// turns "aaa" into "aa". An empty `from` returns the text unchanged; without that test `done`
// would not advance and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t at = text.find(from); !from.empty() && at != std::string_view::npos; at = text.find(from, done)) {
        out.append(text.substr(done, at - done)).append(to);
        done = at + from.size();
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace Zarn::Str
