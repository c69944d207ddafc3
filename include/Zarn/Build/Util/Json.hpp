// Text helpers of the build layer's JSON writers: strict UTF-8 checking, string quoting, arrays and
// key-ordered objects.
#pragma once

#include <concepts>
#include <functional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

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

// Appends "[" + render(e) for each element in iteration order, comma-separated without blanks + "]"
// to `out`. The renderer returns complete JSON text for one element and does its own quoting.
template <std::ranges::input_range Range, typename Render>
void append_json_array(std::string& out, const Range& range, Render&& render) {
    out += '[';
    bool first = true;
    for (const auto& element : range) {
        if (!first) out += ',';
        first = false;
        out += std::invoke(render, element);
    }
    out += ']';
}

// The same as a text of its own.
// Usage: json_array(owners, json_quote) with a std::set<std::string> gives ["a","b"].
template <std::ranges::input_range Range, typename Render>
[[nodiscard]] std::string json_array(const Range& range, Render&& render) {
    std::string out;
    append_json_array(out, range, std::forward<Render>(render));
    return out;
}

// A range of texts as a JSON array of quoted strings.
template <std::ranges::input_range Range>
[[nodiscard]] std::string json_array(const Range& range) {
    return json_array(range, [](std::string_view text) { return json_quote(text); });
}

// Builds one compact JSON object with its members in the order they are added; keys and texts go
// through json_quote, so an invalid UTF-8 text throws as there.
//   std::string body = JsonObject().add("status", "ok").add("schema_version", 1).str();
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text) { return add_raw(key, json_quote(text)); }
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, bool value) { return add_raw(key, value ? "true" : "false"); }
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JsonObject& add(std::string_view key, Integer value) {
        return add_raw(key, std::to_string(value));
    }
    // `json` must already be complete JSON text (an array, an object, a literal).
    JsonObject& add_raw(std::string_view key, std::string_view json) {
        add_key(key);
        text_ += json;
        return *this;
    }
    // The member's array is written in place: a large array is not built apart and copied in.
    template <std::ranges::input_range Range, typename Render>
    JsonObject& add_array(std::string_view key, const Range& range, Render&& render) {
        add_key(key);
        append_json_array(text_, range, std::forward<Render>(render));
        return *this;
    }
    // The object text; `str()` may be called once the last member is added. The rvalue form hands
    // over the text without a copy.
    [[nodiscard]] std::string str() const& { return text_ + '}'; }
    [[nodiscard]] std::string str() && {
        text_ += '}';
        return std::move(text_);
    }

private:
    void add_key(std::string_view key) {
        if (text_.size() != 1) text_ += ',';
        text_ += json_quote(key);
        text_ += ':';
    }

    std::string text_ = "{";
};

}  // namespace Zarn::Build::Util
