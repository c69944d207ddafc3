#include "Zarn/Str/Str.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Str = Zarn::Str;

TEST(StrToInt, WholeTextMustBeASigned32BitDecimal) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"-42", -42},
        {"007", 7},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"00000000000000000000002147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& c : cases) {
        std::int32_t out = 12345;
        const bool ok = Str::to_int(c.text, out);
        EXPECT_EQ(ok, c.expected.has_value()) << c.text;
        if (ok && c.expected) {
            EXPECT_EQ(out, *c.expected) << c.text;
        }
    }
}

TEST(StrTrimAscii, TrimsTheSixAsciiSpaces) {
    EXPECT_EQ(Str::trim_ascii("\t a b\r\n"), "a b");
    EXPECT_EQ(Str::trim_ascii("\v\fx\v\f"), "x");
    EXPECT_EQ(Str::trim_ascii("   "), "");
    EXPECT_EQ(Str::trim_ascii(""), "");
    EXPECT_EQ(Str::trim_ascii("\xA0x\xA0"), "\xA0x\xA0");  // only ASCII whitespace counts
    const std::string_view text = "  abc ";
    EXPECT_EQ(Str::trim_ascii(text).data(), text.data() + 2);  // a view into the same text
}

TEST(StrToLowerAscii, LowersOnlyAsciiLetters) {
    EXPECT_EQ(Str::to_lower_ascii("AbC-Z"), "abc-z");
    EXPECT_EQ(Str::to_lower_ascii("\xC3\x80@[`{"), "\xC3\x80@[`{");
    EXPECT_EQ(Str::to_lower_ascii(""), "");
}

TEST(StrToUpperAscii, UppersOnlyAsciiLetters) {
    EXPECT_EQ(Str::to_upper_ascii("aBc-z.1"), "ABC-Z.1");
    EXPECT_EQ(Str::to_upper_ascii("\xC3\xA9@[`{"), "\xC3\xA9@[`{");  // é stays as it is
    EXPECT_EQ(Str::to_upper_ascii(""), "");
}
