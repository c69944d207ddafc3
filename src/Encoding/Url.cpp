// Percent-encoding of URL path segments over the unreserved-byte table, and escape decoding.
#include "Zarn/Encoding/Url.hpp"

#include <array>

#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Encoding::Url {
namespace Detail {

// Escapes and unescapes text byte by byte, with no view of a URL's structure. Encoding looks each
// byte up in a table filled at compile time, so the result doesn't depend on the locale. Decoding
// reads hex pairs through Hex::digit_value and so takes either letter case. A '+' written for a
// space reads back as a space only under plus_as_space.
constexpr std::array<bool, 256> make_unreserved() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_' || c == '~';
    }
    return table;
}

// True exactly for the 66 unreserved bytes of RFC 3986.
constexpr std::array<bool, 256> unreserved = make_unreserved();

}  // namespace Detail

std::string encode(std::string_view text, bool space_as_plus) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes out for one byte in is the worst case, so no append reallocates.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or above would otherwise be a negative index.
        const auto byte = static_cast<unsigned char>(c);
        if (Detail::unreserved[byte]) {
            out.push_back(c);
        } else if (c == ' ' && space_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, DecodeRules rules) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // For "%4" i + 2 equals the size 2, so the escape counts as bad and nothing is read
            // past the end.
            const int high = i + 2 < text.size() ? Hex::digit_value(text[i + 1]) : -1;
            const int low = high >= 0 ? Hex::digit_value(text[i + 2]) : -1;
            if (low >= 0) {
                out.push_back(static_cast<char>((high << 4) | low));
                i += 2;
                continue;
            }
            if (!rules.keep_bad_escapes) return std::nullopt;
        }
        // A bad '%' that is kept lands here alone; the bytes after it are then read as ordinary
        // text.
        out.push_back(c == '+' && rules.plus_as_space ? ' ' : c);
    }
    return out;
}

}  // namespace Zarn::Encoding::Url
