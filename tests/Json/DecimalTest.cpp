// Exact decimal normal forms of JSON numbers and the double underflow boundary.
#include "Json/Decimal.hpp"
#include "Zarn/Str/Utf8.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace Detail = Zarn::Json::Strict::Detail;

// Feeds number texts to normalize_decimal and make_number and compares the results field by field,
// then probes the edges of double and the UTF-8 length helper. A normal form is a sign, a zero
// flag, digits without outer zeros, and a power of ten. For 2.50e1 the digits 250 carry exponent 1
// - 2 = -1, and dropping the last zero gives 25 with exponent 0.
TEST(JsonDecimal, NormalFormDropsZerosIntoTheExponent) {
    struct Case {
        std::string text;
        Detail::NormalizedDecimal expected;
    };
    // "-00120e-2" loses its leading zeros and one trailing zero, which raises the exponent from -2
    // to -1. Zero has empty digits and exponent 0; "-0.000" keeps its sign, but a lone "-"
    // doesn't.
    const Case cases[] = {
        {"", {false, true, "", 0}},
        {"-", {false, true, "", 0}},
        {"-0.000", {true, true, "", 0}},
        {"1.50", {false, false, "15", -1}},
        {"2.50e1", {false, false, "25", 0}},
        {"-00120e-2", {true, false, "12", -1}},
        {"1E+3", {false, false, "1", 3}},
        // Exponent digits past the cap are ignored rather than overflowing.
        {"1e99999999999999999999", {false, false, "1", 9999999999}},
        {"1e-99999999999999999999", {false, false, "1", -9999999999}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Detail::normalize_decimal(c.text), c.expected) << c.text;
    }
}

TEST(JsonDecimal, MakeNumberCountsTrailingFractionZerosAsIntegral) {
    struct Case {
        std::string text;
        bool is_integral;
        bool fits_int64;
        // Stays 0 whenever fits_int64 is false.
        std::int64_t int64_value;
    };
    // Being integral depends on the value, not the spelling: 12345678901234567890000e-3 loses
    // exactly its three zeros and is whole though too large for int64, while the same text ending
    // in 1 leaves a fraction.
    const Case cases[] = {
        {"1.0", true, true, 1},
        {"2.50e1", true, true, 25},
        {"-0.0", true, true, 0},
        {"2.5", false, false, 0},
        {"1e18", true, true, 1'000'000'000'000'000'000},
        {"1e19", true, false, 0},
        {"9223372036854775807", true, true, std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", true, false, 0},
        {"-9223372036854775808", true, true, std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", true, false, 0},
        {"12345678901234567890000e-3", true, false, 0},
        {"12345678901234567890001e-3", false, false, 0},
        {"1e9999999999", true, false, 0},
    };
    for (const auto& c : cases) {
        const auto number = Detail::make_number(c.text);
        EXPECT_EQ(number.text, c.text);
        EXPECT_EQ(number.is_integral, c.is_integral) << c.text;
        EXPECT_EQ(number.fits_int64, c.fits_int64) << c.text;
        EXPECT_EQ(number.int64_value, c.int64_value) << c.text;
    }
}

// The smallest positive double is about 4.94e-324. 5e-324 rounds to it, but 2e-324 lies below half
// of it and rounds to zero.
TEST(JsonDecimal, SmallestDoubleAgainstUnderflow) {
    EXPECT_EQ(Detail::make_number("5e-324").double_status, Zarn::Json::Strict::DoubleStatus::Finite);
    EXPECT_EQ(Detail::make_number("2e-324").double_status, Zarn::Json::Strict::DoubleStatus::Underflow);
    EXPECT_EQ(Detail::make_number("1e9999999999").double_status, Zarn::Json::Strict::DoubleStatus::Overflow);
}

TEST(JsonDecimal, Utf8SequenceLengthOfEachWidth) {
    // Characters of one, two, three and four bytes start at offsets 0, 1, 3 and 6, ten bytes in
    // total. Offset 10 is the end of the text and gives 0.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, 0), 1u);
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, 1), 2u);
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, 2), 0u);  // a continuation byte starts nothing
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, 3), 3u);
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, 6), 4u);
    EXPECT_EQ(Zarn::Str::utf8_sequence_length(text, text.size()), 0u);
}
