// UTF-8 boundaries as the JSON parser and writer see them.
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Json/Strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Json = Zarn::Json::Strict;
namespace Hex = Zarn::Encoding::Hex;

// UTF-8 boundary sequences, checked the same way by the reader (inside a string literal) and the
// writer (inside a string value); offsets refer to the first byte of the bad sequence.
TEST(JsonUtf8, BoundarySequencesInParserAndSerializer) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The rows sit on both sides of each limit: C0, C1, E0 9F and F0 8F start overlong forms, ED
    // A0 starts the surrogates, and F4 90 lies past U+10FFFF. The last two rows lack their final
    // continuation byte.
    const Case cases[] = {
        {"\x7F", true},
        {"\x80", false},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xC2\x7F", false},
        {"\xC2\xC0", false},
        {"\xE0\x9F\xBF", false},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xED\xA0\x80", false},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xE2\x82", false},
        {"\xF0\x9F\x98", false},
    };
    for (const auto& c : cases) {
        // The "ab" prefix makes the offsets telling: the bad sequence starts at 2 in the value and
        // at 3 in the literal, where the quote comes first.
        const std::string literal = "\"ab" + c.bytes + "\"";
        const auto parsed = Json::parse(literal);
        const auto written = Json::serialize(Json::Value("ab" + c.bytes));
        if (c.valid) {
            // Failures print the bytes as hex, because a broken sequence may not be readable in
            // the test output.
            ASSERT_TRUE(parsed.has_value()) << Hex::encode(c.bytes);
            EXPECT_EQ(*parsed, Json::Value("ab" + c.bytes));
            ASSERT_TRUE(written.has_value());
            EXPECT_EQ(*written, literal);
        } else {
            EXPECT_EQ(parsed.error(), (Json::ParseError{3, "invalid UTF-8 sequence"})) << literal;
            EXPECT_EQ(written.error(), (Json::ParseError{2, "invalid UTF-8 sequence"})) << Hex::encode(c.bytes);
        }
    }
}

TEST(JsonUtf8, SequenceCutOffByTheEndOfInput) {
    // The input ends inside the sequence and also lacks its closing quote; the error must name the
    // broken sequence, at its first byte.
    EXPECT_EQ(Json::parse("\"\xE2\x82").error(), (Json::ParseError{1, "invalid UTF-8 sequence"}));
    EXPECT_EQ(Json::parse("\"\xED\xA0\x80\"").error(), (Json::ParseError{1, "invalid UTF-8 sequence"}));
}

// "a" sorts before the bad key, so over a hundred bytes are already written when the writer
// reaches it. The expected offset is still 1, the place of 0xC0 within the key itself.
TEST(JsonUtf8, BadKeyFailsAtItsOwnOffsetWhateverCameBefore) {
    Json::Object object;
    object.emplace("a", Json::Value(std::string(100, 'x')));
    object.emplace("b\xC0", Json::Value(1));
    EXPECT_EQ(Json::serialize(Json::Value(std::move(object))).error(), (Json::ParseError{1, "invalid UTF-8 sequence"}));
}
