// The build layer's JSON text: strict UTF-8 checking, string quoting, the streaming JsonWriter, arrays
// and key-ordered objects.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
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

// Rewrites the line separators U+2028, U+2029 and U+0085 in JSON text as "\u2028", "\u2029" and
// "\u0085": the same JSON value, but one that stays on one line for readers that also split lines on
// them. They can only occur inside strings, where the escapes mean the same characters.
void escape_line_separators(std::string& json_text);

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

// Streams compact JSON text into one string, reserved up front when the caller knows about how long
// the text gets. Values, members and array elements go out in the order they are written and the
// writer puts the commas between them; texts and keys are quoted as json_quote does, in runs of
// plain bytes. A text that is not UTF-8 throws as json_quote does, leaving the text unfinished.
//   Util::JsonWriter out;
//   out.begin_object().member("name", name).key("owners").array(owners, &Util::JsonWriter::text_value);
//   out.end_object();
//   std::string body = std::move(out).take();
class JsonWriter {
  public:
    JsonWriter() = default;
    explicit JsonWriter(std::size_t expected_bytes) { text_.reserve(expected_bytes); }
    // Writes into the storage of `buffer`, whose text is dropped and whose capacity is kept.
    explicit JsonWriter(std::string buffer) : text_(std::move(buffer)) { text_.clear(); }

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }
    // The key of the next member; its value follows.
    JsonWriter& key(std::string_view key) {
        separate();
        append_quoted(key);
        text_ += ':';
        return *this;
    }

    JsonWriter& value(std::string_view text) {
        separate();
        append_quoted(text);
        return *this;
    }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag) { return raw(flag ? "true" : "false"); }
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) JsonWriter& value(Integer number) {
        char digits[24];  // the longest 64-bit integer, "-9223372036854775808", with room to spare
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // The same as value(text), for passing as an element writer: array(owners, &JsonWriter::text_value).
    void text_value(std::string_view text) { value(text); }
    // `json` must already be complete JSON text (an array, an object, a literal).
    JsonWriter& raw(std::string_view json) {
        separate();
        text_ += json;
        return *this;
    }

    template <typename Value>
    JsonWriter& member(std::string_view name, const Value& value) {
        key(name);
        return this->value(value);
    }
    // An array of the range's elements, each written by `write(*this, element)`.
    template <std::ranges::input_range Range, typename Write>
    JsonWriter& array(const Range& range, Write&& write) {
        begin_array();
        for (const auto& element : range) std::invoke(write, *this, element);
        return end_array();
    }

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // The text written, handed over without a copy.
    [[nodiscard]] std::string take() && { return std::move(text_); }

  private:
    JsonWriter& open(char bracket) {
        separate();
        text_ += bracket;
        return *this;
    }
    JsonWriter& close(char bracket) {
        text_ += bracket;
        return *this;
    }
    // A comma goes before every value but the first of its object or array; a member's value follows
    // its key directly. Complete JSON text never ends in '{', '[' or ':', so the last byte tells.
    void separate() {
        if (text_.empty()) return;
        const char last = text_.back();
        if (last != '{' && last != '[' && last != ':') text_ += ',';
    }
    void append_quoted(std::string_view text);

    std::string text_;
};

// Builds one compact JSON object with its members in the order they are added; keys and texts go
// through json_quote, so an invalid UTF-8 text throws as there.
//   std::string body = JsonObject().add("status", "ok").add("schema_version", 1).str();
class JsonObject {
  public:
    JsonObject() { writer_.begin_object(); }

    JsonObject& add(std::string_view key, std::string_view text) { return add_member(key, text); }
    JsonObject& add(std::string_view key, const char* text) { return add_member(key, text); }
    JsonObject& add(std::string_view key, const std::string& text) { return add_member(key, text); }
    JsonObject& add(std::string_view key, bool value) { return add_member(key, value); }
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) JsonObject& add(std::string_view key, Integer value) {
        return add_member(key, value);
    }
    // `json` must already be complete JSON text (an array, an object, a literal).
    JsonObject& add_raw(std::string_view key, std::string_view json) {
        writer_.key(key).raw(json);
        return *this;
    }
    // The member's array is written in place: a large array is not built apart and copied in.
    template <std::ranges::input_range Range, typename Render>
    JsonObject& add_array(std::string_view key, const Range& range, Render&& render) {
        writer_.key(key).array(range,
                               [&](JsonWriter& out, const auto& element) { out.raw(std::invoke(render, element)); });
        return *this;
    }
    // The object text; `str()` may be called once the last member is added. The rvalue form hands
    // over the text without a copy.
    [[nodiscard]] std::string str() const& { return writer_.text() + '}'; }
    [[nodiscard]] std::string str() && {
        writer_.end_object();
        return std::move(writer_).take();
    }

  private:
    template <typename Value>
    JsonObject& add_member(std::string_view key, const Value& value) {
        writer_.member(key, value);
        return *this;
    }

    JsonWriter writer_;
};

}  // namespace Zarn::Build::Util
