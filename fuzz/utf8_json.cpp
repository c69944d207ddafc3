// Fuzz target: the UTF-8 check agrees with a plain reference decoder, and json_quote accepts exactly
// the valid texts and writes a literal that the strict parser reads back as the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"

namespace {

// Decodes one code point at a time from the count of leading one bits, then rejects what RFC 3629
// forbids: overlong forms, surrogates, values above U+10FFFF and sequences longer than four bytes.
bool reference_valid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        int length = 0;
        while (length < 8 && (lead & (0x80U >> length)) != 0) ++length;
        if (length == 0) {
            ++i;
            continue;
        }
        if (length == 1 || length > 4 || i + static_cast<std::size_t>(length) > text.size()) return false;
        std::uint32_t code_point = lead & ((1U << (7 - length)) - 1U);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
            if ((next >> 6) != 0b10) return false;
            code_point = (code_point << 6) | (next & 0x3FU);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < kMinimum[length] || code_point > 0x10FFFF) return false;
        if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = Zarn::Build::Util::is_valid_utf8(input);
    if (valid != reference_valid(input)) std::abort();
    try {
        const std::string literal = Zarn::Build::Util::json_quote(input);
        if (!valid) std::abort();
        const auto parsed = Zarn::Json::Strict::parse(literal);
        if (!parsed) std::abort();
        const std::string* text = parsed->get_if<std::string>();
        if (text == nullptr || *text != input) std::abort();
    } catch (const std::invalid_argument&) {
        if (valid) std::abort();
    }
    return 0;
}
