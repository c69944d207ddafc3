// Strict UTF-8 validation and JSON string quoting.
#include "Zarn/Build/Util/Json.hpp"

#include "Zarn/Str/Utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace Zarn::Build::Util {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
    if (!is_valid_utf8(text)) throw std::invalid_argument("JSON string contains invalid UTF-8");
}

std::string json_quote(std::string_view text) {
    require_valid_utf8(text);
    return json_quote_unchecked(text);
}

std::string json_quote_unchecked(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHexDigits[byte >> 4];
                    out += kHexDigits[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace Zarn::Build::Util
