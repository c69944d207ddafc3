// Replacement of invalid UTF-8 and cutting on character boundaries.
#include "Zarn/Build/Util/SafeText.hpp"

#include "Zarn/Str/Utf8.hpp"

namespace Zarn::Build::Util {

namespace {

// Copies text up to a byte limit one whole character at a time, putting U+FFFD in place of each
// byte that starts no valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string safe_utf8(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    while (!text.empty()) {
        const std::size_t length = Str::utf8_sequence_length(text, 0);
        const std::string_view piece = length == 0 ? kReplacement : text.substr(0, length);
        // The replacement takes three bytes: after two plain bytes and a limit of 4, a bad byte
        // ends the output.
        if (out.size() + piece.size() > max_bytes) break;
        out.append(piece);
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

}  // namespace Zarn::Build::Util
