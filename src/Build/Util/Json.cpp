// Strict UTF-8 validation and JSON string quoting.
#include "Zarn/Build/Util/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace Zarn::Build::Util {

namespace {

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// Length of the sequence that `lead` starts, or 0 when it cannot lead one.
constexpr std::size_t sequence_length(unsigned char lead) noexcept {
    if (lead <= 0x7F) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        const std::size_t length = sequence_length(lead);
        if (length == 0 || size - i < length) return false;
        if (length == 1) {
            ++i;
            continue;
        }
        std::uint32_t code_point = lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if (!is_continuation(bytes[i + k])) return false;
            code_point = (code_point << 6) | (bytes[i + k] & 0x3FU);
        }
        if (length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) return false;
        if (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)) return false;
        i += length;
    }
    return true;
}

void require_valid_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) throw std::invalid_argument("JSON string contains invalid UTF-8");
}

std::string json_quote(std::string_view text) {
    require_valid_utf8(text);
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
