// Strict UTF-8 validation and JSON string quoting.
#include "Zarn/Build/Util/Json.hpp"

#include "Zarn/Json/PlainBytes.hpp"
#include "Zarn/Str/Utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace Zarn::Build::Util {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

[[noreturn]] void throw_invalid_utf8() { throw std::invalid_argument("JSON string contains invalid UTF-8"); }

// The escape of an ASCII byte that a JSON string cannot carry as it is.
void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char unicode[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
            out.append(unicode, sizeof unicode);
        }
    }
}

enum class Utf8Check : bool { Skip, Require };

// Appends the JSON string literal of `text`: runs of plain bytes are copied whole, and only the byte
// that ends a run is looked at alone. With Utf8Check::Require a byte of 0x80 or more must start a
// well-formed sequence, which is copied whole; otherwise it throws, with `out` holding part of the text.
void append_quoted_text(std::string& out, std::string_view text, Utf8Check check) {
    out += '"';
    const char* pos = text.data();
    const char* const end = pos + text.size();
    for (;;) {
        const char* const run_end = Json::skip_plain_bytes(pos, end);
        out.append(pos, static_cast<std::size_t>(run_end - pos));
        if (run_end == end) break;
        const auto byte = static_cast<unsigned char>(*run_end);
        std::size_t length = 1;
        if (byte < 0x80) {
            append_escape(out, byte);
        } else {
            if (check == Utf8Check::Require) {
                length = Str::utf8_sequence_length(text, static_cast<std::size_t>(run_end - text.data()));
                if (length == 0) throw_invalid_utf8();
            }
            out.append(run_end, length);
        }
        pos = run_end + length;
    }
    out += '"';
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Str::utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void require_valid_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) throw_invalid_utf8();
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted_text(out, text, Utf8Check::Require);
    return out;
}

std::string json_quote_unchecked(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted_text(out, text, Utf8Check::Skip);
    return out;
}

void escape_line_separators(std::string& json_text) {
    // U+0085 is C2 85, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; a lead byte never occurs inside
    // another character, so a byte search finds exactly these characters.
    if (json_text.find_first_of("\xC2\xE2") == std::string::npos) return;
    std::string escaped;
    escaped.reserve(json_text.size() + 8);
    for (std::size_t at = 0; at < json_text.size(); ++at) {
        const std::string_view rest = std::string_view(json_text).substr(at);
        if (rest.starts_with("\xC2\x85")) {
            escaped += "\\u0085";
            at += 1;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            escaped += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
            at += 2;
        } else {
            escaped += json_text[at];
        }
    }
    json_text = std::move(escaped);
}

void JsonWriter::append_quoted(std::string_view text) { append_quoted_text(text_, text, Utf8Check::Require); }

}  // namespace Zarn::Build::Util
