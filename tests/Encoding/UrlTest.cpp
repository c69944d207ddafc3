// Percent-encoding of URL path segments.
#include "Zarn/Encoding/Url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Url = Zarn::Encoding::Url;

TEST(EncodingUrl, PercentEncodesAllButUnreservedBytes) {
    struct Case {
        std::string text;
        bool space_as_plus;
        std::string expected;
    };
    // A space becomes %20 or, with space_as_plus, a plus sign. A literal plus therefore has to
    // become %2B, or the two could not be told apart. Escapes work on bytes, so the two-byte
    // character \xC3\xA9 gives two of them, with uppercase digits.
    const Case cases[] = {
        {"a b/c~", false, "a%20b%2Fc~"},
        {"a b/c~", true, "a+b%2Fc~"},
        {"+", false, "%2B"},
        {"1.0.0+b1", false, "1.0.0%2Bb1"},
        {"\xC3\xA9", false, "%C3%A9"},
        {"A-Z_a.z", false, "A-Z_a.z"},
        {std::string("\0\x7F\xFF", 3), false, "%00%7F%FF"},
        {"%", true, "%25"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::encode(c.text, c.space_as_plus), c.expected) << c.text;
    }
}

TEST(EncodingUrl, UnreservedSetHasExactly66Bytes) {
    int kept = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        // A byte counts as kept only if its encoding is the byte itself. The 66 are 52 letters, 10
        // digits and the four marks - . _ ~.
        kept += Url::encode(one, false) == one ? 1 : 0;
    }
    EXPECT_EQ(kept, 66);
}

TEST(EncodingUrl, DecodesEscapesByTheCallersRules) {
    using Rules = Url::DecodeRules;
    struct Case {
        std::string text;
        Rules rules;
        std::optional<std::string> expected;
    };
    // By default a plus stays a plus and a bad escape fails the whole text. With keep_bad_escapes,
    // "%zz%41%4" keeps %zz, turns %41 into A and keeps the cut-off %4. In "p%%41" only the first
    // percent sign is kept, and reading resumes at the second, which starts a good escape.
    const Case cases[] = {
        {"a%2Fb%2fc", {}, "a/b/c"},
        {"%00", {}, std::string("\0", 1)},
        {"%C3%A9", {}, "\xC3\xA9"},
        {"a+b", {}, "a+b"},
        {"a+b%20c", {.plus_as_space = true}, "a b c"},
        {"%2", {}, std::nullopt},
        {"x%", {}, std::nullopt},
        {"%zz+", {.plus_as_space = true}, std::nullopt},
        {"%zz%41%4", {.keep_bad_escapes = true}, "%zzA%4"},
        {"p%%41", {.keep_bad_escapes = true}, "p%A"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::decode(c.text, c.rules), c.expected) << c.text;
    }
}
