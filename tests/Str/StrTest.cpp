// The text helpers: integer parsing, ASCII trimming and case changes.
#include "Zarn/Str/Str.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Str = Zarn::Str;

TEST(StrToInt, WholeTextMustBeASigned32BitDecimal) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> expected;
    };
    // The negative limit reaches one further than the positive one; it is written as -2147483647 -
    // 1 because the literal 2147483648 does not fit an int. Leading zeros do not count towards
    // overflow, however many there are.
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
        // A start value that no row expects, so a success that never wrote to out would be
        // noticed. Nothing here checks what out holds after a failure.
        std::int32_t out = 12345;
        const bool ok = Str::to_int(c.text, out);
        EXPECT_EQ(ok, c.expected.has_value()) << c.text;
        // Both sides must have a value before they are compared; a disagreement has already been
        // reported by the expectation above.
        if (ok && c.expected) {
            EXPECT_EQ(out, *c.expected) << c.text;
        }
    }
}

TEST(StrParseUnsigned, WholeTextOfDigitsWithinTheBound) {
    struct Case {
        std::string_view text;
        Str::UnsignedRules rules;
        std::optional<std::uint64_t> expected;
    };
    constexpr std::uint64_t kMax = UINT64_MAX;
    // 18446744073709551616 is 2^64, one past the type, while the zero-padded maximum still fits.
    // In base 8, 37777777777 is 2^32 - 1 and 40000000000 is 2^32, so the bound applies to the
    // value and not to the number of digits. Bases 1 and 11 give nothing even for "1". '/' and ':'
    // sit directly below '0' and above '9' in ASCII, and 0xb1 is '1' with the top bit set.
    const Case cases[] = {
        {"0", {}, 0},
        {"0042", {}, 42},
        {"18446744073709551615", {}, kMax},
        {"000000000000000000000018446744073709551615", {}, kMax},
        {"18446744073709551616", {}, std::nullopt},
        {"99999999999999999999999", {}, std::nullopt},
        {"500", {.max = 500}, 500},
        {"501", {.max = 500}, std::nullopt},
        {"0", {.max = 0}, 0},
        {"9", {.max = 0}, std::nullopt},
        {"10", {.max = 9}, std::nullopt},
        {"0755", {.max = kMax, .base = 8}, 0755},
        {"8", {.max = kMax, .base = 8}, std::nullopt},
        {"37777777777", {.max = UINT32_MAX, .base = 8}, UINT32_MAX},
        {"40000000000", {.max = UINT32_MAX, .base = 8}, std::nullopt},
        {"101", {.max = kMax, .base = 2}, 5},
        {"102", {.max = kMax, .base = 2}, std::nullopt},
        {"1", {.max = kMax, .base = 1}, std::nullopt},
        {"1", {.max = kMax, .base = 11}, std::nullopt},
        {"", {}, std::nullopt},
        {"+1", {}, std::nullopt},
        {"-0", {}, std::nullopt},
        {" 1", {}, std::nullopt},
        {"1 ", {}, std::nullopt},
        {"0x1", {}, std::nullopt},
        {"1/", {}, std::nullopt},  // the bytes next to the digits
        {"1:", {}, std::nullopt},
        {std::string_view("1\0", 2), {}, std::nullopt},
        {"\xb1", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The base is printed as well, because the text "1" occurs with more than one base.
        EXPECT_EQ(Str::parse_unsigned(c.text, c.rules), c.expected) << c.text << " base " << c.rules.base;
    }
}

TEST(StrParseSigned, OptionalMinusDigitsAndTheRange) {
    struct Case {
        std::string_view text;
        Str::SignedRules rules;
        std::optional<std::int64_t> expected;
    };
    constexpr std::int64_t kMin = INT64_MIN;
    constexpr std::int64_t kMax = INT64_MAX;
    // The range is checked on the signed value, so "-0" passes a minimum of 0 and "-5" lies within
    // -10 to -3. The magnitude of "-18446744073709551616" is 2^64, which would wrap to 0 in 64
    // bits and has to be caught before that. A plus needs plus_sign, and even then only one sign
    // may stand before the digits.
    const Case cases[] = {
        {"42", {}, 42},
        {"-42", {}, -42},
        {"-0", {}, 0},
        {"007", {}, 7},
        {"9223372036854775807", {}, kMax},
        {"-9223372036854775808", {}, kMin},
        {"-0000009223372036854775808", {}, kMin},
        {"9223372036854775808", {}, std::nullopt},
        {"-9223372036854775809", {}, std::nullopt},
        {"-18446744073709551616", {}, std::nullopt},
        {"65535", {.min = 0, .max = 65535}, 65535},
        {"65536", {.min = 0, .max = 65535}, std::nullopt},
        {"-1", {.min = 0, .max = 65535}, std::nullopt},
        {"-0", {.min = 0, .max = 65535}, 0},
        {"-5", {.min = -10, .max = -3}, -5},
        {"-2", {.min = -10, .max = -3}, std::nullopt},
        {"+1", {}, std::nullopt},
        {"+1", {.min = kMin, .max = kMax, .plus_sign = true}, 1},
        {"+-1", {.min = kMin, .max = kMax, .plus_sign = true}, std::nullopt},
        {"-+1", {.min = kMin, .max = kMax, .plus_sign = true}, std::nullopt},
        {"+", {.min = kMin, .max = kMax, .plus_sign = true}, std::nullopt},
        {"", {}, std::nullopt},
        {"-", {}, std::nullopt},
        {"--1", {}, std::nullopt},
        {" 1", {}, std::nullopt},
        {"-1 ", {}, std::nullopt},
        {"- 1", {}, std::nullopt},
        {"12a", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str::parse_signed(c.text, c.rules), c.expected) << c.text;
    }
}

TEST(StrTrimAscii, TrimsTheSixAsciiSpaces) {
    EXPECT_EQ(Str::trim_ascii("\t a b\r\n"), "a b");
    EXPECT_EQ(Str::trim_ascii("\v\fx\v\f"), "x");
    EXPECT_EQ(Str::trim_ascii("   "), "");
    EXPECT_EQ(Str::trim_ascii(""), "");
    // 0xA0 is the no-break space in Latin-1, which a locale-dependent test could count as a space.
    EXPECT_EQ(Str::trim_ascii("\xA0x\xA0"), "\xA0x\xA0");  // only ASCII whitespace counts
    const std::string_view text = "  abc ";
    // The result points at the 'a' behind the two leading spaces, so it is valid only as long as
    // the text it came from.
    EXPECT_EQ(Str::trim_ascii(text).data(), text.data() + 2);  // a view into the same text
}

TEST(StrTrimAscii, TrimsOneSideAndKnowsTheSameSixSpaces) {
    EXPECT_EQ(Str::trim_ascii_start(" \t\va b\r\n"), "a b\r\n");
    EXPECT_EQ(Str::trim_ascii_end(" \ta b\f\r\n"), " \ta b");
    EXPECT_EQ(Str::trim_ascii_start("\n\n"), "");
    EXPECT_EQ(Str::trim_ascii_end(""), "");
    int spaces = 0;
    // Goes through all 256 byte values, so an extra match would show as well as a missing one.
    // Where char is signed, the values from 128 up arrive as negative characters.
    for (int byte = 0; byte < 256; ++byte) spaces += Str::is_ascii_space(static_cast<char>(byte)) ? 1 : 0;
    EXPECT_EQ(spaces, 6);
    EXPECT_TRUE(Str::is_ascii_space('\v'));
    EXPECT_FALSE(Str::is_ascii_space('\0'));
}

TEST(StrToLowerAscii, LowersOnlyAsciiLetters) {
    EXPECT_EQ(Str::to_lower_ascii("AbC-Z"), "abc-z");
    // '@' and '[' are the neighbours of A to Z, '`' and '{' those of a to z. A range that is off
    // by one would turn '@' into '`' or '[' into '{'.
    EXPECT_EQ(Str::to_lower_ascii("\xC3\x80@[`{"), "\xC3\x80@[`{");
    EXPECT_EQ(Str::to_lower_ascii(""), "");
}

TEST(StrToUpperAscii, UppersOnlyAsciiLetters) {
    EXPECT_EQ(Str::to_upper_ascii("aBc-z.1"), "ABC-Z.1");
    EXPECT_EQ(Str::to_upper_ascii("\xC3\xA9@[`{"), "\xC3\xA9@[`{");  // é stays as it is
    EXPECT_EQ(Str::to_upper_ascii(""), "");
}

TEST(StrReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    EXPECT_EQ(Str::replace_all("a/b/c", "/", "::"), "a::b::c");
    // The first two letters become "a" and the third is copied, giving "aa"; searching the result
    // again would shrink it to "a".
    EXPECT_EQ(Str::replace_all("aaa", "aa", "a"), "aa");  // no overlap, the result not searched again
    // The replacement contains the pattern, so a search that went back over its own output would
    // never end.
    EXPECT_EQ(Str::replace_all("abab", "ab", "abab"), "abababab");
    // An empty pattern would match at every position; it leaves the text as it is.
    EXPECT_EQ(Str::replace_all("text", "", "x"), "text");
    EXPECT_EQ(Str::replace_all("", "a", "b"), "");
}
