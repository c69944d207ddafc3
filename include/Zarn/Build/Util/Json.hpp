// Text helpers of the build layer's JSON writers: strict UTF-8 checking, string quoting and arrays.
#pragma once

#include <functional>
#include <ranges>
#include <string>
#include <string_view>

namespace Zarn::Build::Util {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. NUL bytes and the empty text are valid.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Throws std::invalid_argument("JSON string contains invalid UTF-8") unless `text` is valid UTF-8.
void require_valid_utf8(std::string_view text);

// The JSON string literal of `text`, quotes included. Only '"', '\\' and control bytes are
// escaped; "/", DEL and non-ASCII characters are copied as they are.
// Throws std::invalid_argument like require_valid_utf8, before building anything.
[[nodiscard]] std::string json_quote(std::string_view text);

// json_quote's escaping without the UTF-8 check: any bytes are accepted and bytes of 0x80 and above
// are copied as they are. For texts that the caller passes through without judging them.
[[nodiscard]] std::string json_quote_unchecked(std::string_view text);

// "[" + render(e) for each element in iteration order, comma-separated without blanks + "]".
// The renderer returns complete JSON text for one element and does its own quoting.
// Usage: json_array(owners, json_quote) with a std::set<std::string> gives ["a","b"].
template <std::ranges::input_range Range, typename Render>
[[nodiscard]] std::string json_array(const Range& range, Render&& render) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : range) {
        if (!first) out += ',';
        first = false;
        out += std::invoke(render, element);
    }
    out += ']';
    return out;
}

// A range of texts as a JSON array of quoted strings.
template <std::ranges::input_range Range>
[[nodiscard]] std::string json_array(const Range& range) {
    return json_array(range, [](std::string_view text) { return json_quote(text); });
}

}  // namespace Zarn::Build::Util
