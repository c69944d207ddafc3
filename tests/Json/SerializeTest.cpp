// The strict JSON writer: canonical scalars and escapes, round trips and its failures.
#include "Zarn/Json/Strict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace Json = Zarn::Json::Strict;

// Each row goes through Json::Value's converting constructors, so the C++ type picks the
// alternative: 0 is an integer, 0.0 a double, nullptr the null value.
TEST(JsonSerialize, WritesCanonicalScalars) {
    struct Case {
        Json::Value value;
        std::string expected;
    };
    // Doubles with a decimal exponent from -4 to 5 are written plainly (0.0001, 123456.7). Outside
    // that range they take a signed exponent of at least two digits, so 1e6 gives 1e+06 and
    // 0.00001 gives 1e-05. A Number keeps its text as given, object keys come out sorted whatever
    // the insertion order, and the slash, 0x7F and valid multi-byte UTF-8 stay unescaped. The row
    // with an embedded NUL needs the explicit length 3, since a bare literal would end at "a".
    const Case cases[] = {
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {100.0, "100"},
        {123.456, "123.456"},
        {1e5, "100000"},
        {123456.7, "123456.7"},
        {1e6, "1e+06"},
        {1.5e6, "1.5e+06"},
        {1e22, "1e+22"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {0.00000015, "1.5e-07"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-1e100, "-1e+100"},
        {Json::Number{.text = "1e400"}, "1e400"},
        {"", "\"\""},
        {"\t\x01\x1F/\x7F\xC3\xA9", "\"\\t\\u0001\\u001f/\x7F\xC3\xA9\""},
        {"\"\\\b\f\n\r", "\"\\\"\\\\\\b\\f\\n\\r\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {Json::Array{}, "[]"},
        {Json::Object{}, "{}"},
        {Json::Array{1, "x", Json::Array{nullptr, false}}, "[1,\"x\",[null,false]]"},
        {Json::Object{{"b", 1}, {"a", Json::Object{{"\n", 2}}}}, "{\"a\":{\"\\n\":2},\"b\":1}"},
    };
    for (const auto& c : cases) {
        const auto written = Json::serialize(c.value);
        // ASSERT leaves the test at the first bad row, which keeps the dereference below away from
        // a result without a value.
        ASSERT_TRUE(written.has_value()) << c.expected << ": " << written.error().message;
        EXPECT_EQ(*written, c.expected);
    }
}

// The offset has two meanings. For non-finite numbers and nesting it counts the output bytes
// written so far: "[1," is 3 bytes, and {"k":[ is 6. For bad UTF-8 it counts within the offending
// string alone, so "ab\xFF" reports 2 even after another array element.
TEST(JsonSerialize, FailuresCarryFixedMessageAndOffset) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Json::Value value;
        std::uint64_t max_depth;
        Json::ParseError expected;
    };
    const Case cases[] = {
        {Json::Array{1, inf}, 64, {3, "non-finite double is not valid JSON"}},
        {Json::Array{1, -inf}, 64, {3, "non-finite double is not valid JSON"}},
        {Json::Array{1, nan}, 64, {3, "non-finite double is not valid JSON"}},
        {"ab\xFF", 64, {2, "invalid UTF-8 sequence"}},
        {Json::Array{"xxxxxxxx", "ab\xFF"}, 64, {2, "invalid UTF-8 sequence"}},
        {Json::Array{1}, 0, {1, "nesting limit exceeded during serialize"}},
        {Json::Object{{"k", Json::Array{Json::Array{}}}}, 1, {6, "nesting limit exceeded during serialize"}},
    };
    for (const auto& c : cases) {
        const auto written = Json::serialize(c.value, c.max_depth);
        ASSERT_FALSE(written.has_value()) << *written;
        EXPECT_EQ(written.error(), c.expected);
    }
    // The limit is checked on entering an element, not on opening a container. An empty array
    // therefore passes with limit 0, while an array holding 1 fails there right after its "[".
    EXPECT_EQ(Json::serialize(Json::Array{}, 0).value(), "[]");
    EXPECT_EQ(Json::serialize(Json::Object{{"k", Json::Array{}}}, 1).value(), "{\"k\":[]}");
}

// Values that change alternative on the way back still come back as the same bytes.
TEST(JsonSerialize, RoundTripKeepsBytesNotAlternatives) {
    struct Case {
        std::string input;
        std::string written;
    };
    // Numbers that fit are rewritten in canonical form (1E5 becomes 100000). 12345678901234567890
    // is above the int64 maximum and 1e400 above the double range, so their digits have to survive
    // as text. Keys sort by bytes, which puts "ab" between "a" and "b".
    const Case cases[] = {
        {"100.0", "100"},
        {"1E5", "100000"},
        {"1e6", "1e+06"},
        {"[1e400, -1e-400, 12345678901234567890, 0.1000000000000000055511151231257827]",
         "[1e400,-1e-400,12345678901234567890,0.1000000000000000055511151231257827]"},
        {"{ \"b\" : 1 , \"a\" : 2, \"ab\": 3 }", "{\"a\":2,\"ab\":3,\"b\":1}"},
        {"\"\\u00e9\\/\\u001F\"", "\"\xC3\xA9/\\u001f\""},
    };
    for (const auto& c : cases) {
        const auto parsed = Json::parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input;
        const auto written = Json::serialize(*parsed);
        ASSERT_TRUE(written.has_value()) << c.input;
        EXPECT_EQ(*written, c.written);
        // Written text must be a fixed point: parsing it and writing it again gives the same
        // bytes.
        EXPECT_EQ(Json::serialize(Json::parse(*written).value()).value(), c.written);
    }
    // Negative zero is written "-0", which reads back as the integer 0: the one value whose bytes
    // settle only after a second round.
    EXPECT_EQ(Json::serialize(Json::parse("-0.0").value()).value(), "-0");
    EXPECT_EQ(Json::serialize(Json::parse("-0").value()).value(), "0");
}

// Strings are scanned many bytes at a time in both directions: a byte that needs care is found at
// every position of a longer string, and the text reads back as the same bytes.
TEST(JsonSerialize, SpecialBytesAreFoundAtEveryPositionOfALongString) {
    // Pairs of raw bytes and their written form. The last three are not escaped, but a scan must
    // still step over them without splitting or altering them.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"},   {"\x01", "\\u0001"},      {"\x1f", "\\u001f"},
        {"\n", "\\n"},  {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // The filler adds up to 40 bytes in each round, so the special byte moves from the very start
    // to the very end and crosses block boundaries of 8, 16 and 32 bytes.
    for (std::size_t pos = 0; pos <= 40; ++pos) {
        const std::string before(pos, 'a');
        const std::string after(40 - pos, 'z');
        for (const auto& [raw, escaped] : specials) {
            SCOPED_TRACE(std::to_string(pos) + " " + escaped);
            const std::string text = before + raw + after;
            const auto written = Json::serialize(Json::Value(text));
            ASSERT_TRUE(written.has_value());
            EXPECT_EQ(*written, "\"" + before + escaped + after + "\"");
            EXPECT_EQ(Json::parse(*written).value(), Json::Value(text));
        }
        // The writer counts from the start of the string value, so the bad byte sits at pos.
        EXPECT_EQ(Json::serialize(Json::Value(before + "\xFF" + after)).error(),
                  (Json::ParseError{pos, "invalid UTF-8 sequence"}));
        // The parser counts from the start of the input, where the opening quote takes offset 0. A
        // control character is reported just past itself, and a bad UTF-8 sequence at its first
        // byte: with pos 0 that is 2 here and 1 below.
        EXPECT_EQ(Json::parse("\"" + before + "\x01" + after + "\"").error(),
                  (Json::ParseError{pos + 2, "control character in string"}));
        EXPECT_EQ(Json::parse("\"" + before + "\xC0\x80" + after + "\"").error(),
                  (Json::ParseError{pos + 1, "invalid UTF-8 sequence"}));
    }
}
