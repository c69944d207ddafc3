// The well-formed UTF-8 rule.
#include "Zarn/Str/Utf8.hpp"

namespace Zarn::Str {
namespace {

// A position past the end counts as out of range, so a sequence cut off by the end of the text is
// reported as malformed, not read beyond the view.
bool in_range(std::string_view text, std::size_t pos, unsigned char low, unsigned char high) noexcept {
    if (pos >= text.size()) {
        return false;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    return byte >= low && byte <= high;
}

bool is_continuation(std::string_view text, std::size_t pos) noexcept { return in_range(text, pos, 0x80, 0xBF); }

}  // namespace

// Gives the length, 1 to 4, of the well-formed character starting at `pos`, or 0 when there is
// none. The end of the text also gives 0, so a caller stepping by the result must handle 0 itself
// or it will not move on.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 are left out because they could only spell ASCII in two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return is_continuation(text, pos + 1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 excludes overlong forms, ED excludes the UTF-16 surrogates.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        // The second byte carries the lead's special limits, the third has the full range: E2 82
        // AC gives 3, E0 80 80 gives 0.
        return in_range(text, pos + 1, low, high) && is_continuation(text, pos + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 excludes overlong forms, F4 code points above U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return in_range(text, pos + 1, low, high) && is_continuation(text, pos + 2) && is_continuation(text, pos + 3)
                   ? 4
                   : 0;
    }
    // What arrives here is a stray continuation byte, C0, C1, or F5 and above.
    return 0;
}

}  // namespace Zarn::Str
