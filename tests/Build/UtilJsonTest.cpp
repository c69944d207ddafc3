// Tests of the UTF-8 check, JSON quoting, the streaming writer, JSON arrays and objects, and
// constant-time comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Json/Strict.hpp"

namespace {

using namespace Zarn::Build::Util;
using namespace std::string_literals;

struct Utf8Case {
    // A std::string keeps its own length, so a row can hold a NUL byte. Such a row needs the s
    // suffix, because a plain literal would end at the NUL.
    std::string bytes;
    bool valid;
    const char* what;
};

TEST(BuildUtilJson, Utf8WellFormedness) {
    // Several bad rows have the right lead and continuation shape and fail on value alone. E0 9F
    // BF decodes to U+07FF, which fits in two bytes as DF BF, so after E0 the second byte must be
    // at least A0. In the same way ED allows at most 9F, F0 at least 90 and F4 at most 8F.
    const std::vector<Utf8Case> cases = {
        {"", true, "empty text"},
        {"\x00"s, true, "single NUL"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "lead C1"},
        {"\xE0\x80\x80", false, "overlong 3-byte"},
        {"\xE0\x9F\xBF", false, "overlong U+07FF in 3 bytes"},
        {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF in 4 bytes"},
        {"\xED\xA0\x80", false, "surrogate D800"},
        {"\xED\xBF\xBF", false, "surrogate DFFF"},
        {"\xF5\x80\x80\x80", false, "lead F5"},
        {"\xFF", false, "lead FF"},
        {"\xE2\x82", false, "truncated 3-byte"},
        {"a\xE2\x82", false, "truncated at end after ASCII"},
        {"\x80", false, "lone continuation"},
        {"\xC3\x28", false, "bad continuation"},
        {"\xE2\x82\xAC", true, "euro sign"},
        // Boundaries between sequence lengths and around the surrogate block.
        {"\x7F", true, "U+007F"},
        {"\xC2\x80", true, "U+0080"},
        {"\xDF\xBF", true, "U+07FF"},
        {"\xE0\xA0\x80", true, "U+0800"},
        {"\xED\x9F\xBF", true, "U+D7FF"},
        {"\xEE\x80\x80", true, "U+E000"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF0\x90\x80\x80", true, "U+10000"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xF4\x90\x80\x80", false, "U+110000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    }
}

TEST(BuildUtilJson, QuoteEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\"b\\c\n\t\r", R"("a\"b\\c\n\t\r")"},
        {"\x1F", R"("\u001f")"},
        {"\x08", R"("\u0008")"},
        {"\x0C", R"("\u000c")"},
        {"\x1B", R"("\u001b")"},
        {"\x00"s, R"("\u0000")"},
        {"/", R"("/")"},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"", R"("")"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(json_quote(input), expected);
    }
}

TEST(BuildUtilJson, QuotedTextParsesBack) {
    std::string every_control;
    // Appending one char at a time keeps the NUL, so the text holds 32 characters, 00 to 1F.
    for (char c = 0; c < 0x20; ++c) every_control += c;
    for (const std::string& text : {""s, every_control, "a\"b\\c/\x7F"s, "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"s}) {
        auto parsed = Zarn::Json::Strict::parse(json_quote(text));
        ASSERT_TRUE(parsed) << parsed.error().message;
        ASSERT_TRUE(parsed->is_string());
        EXPECT_EQ(*parsed->get_if<std::string>(), text);
    }
    // Without a renderer argument the strings are quoted by default. The newline must come out
    // escaped, since a raw one inside a string would make the strict parse fail.
    EXPECT_EQ(Zarn::Json::Strict::parse(json_array(std::set<std::string>{"x", "\n"}))
                  ->get_if<Zarn::Json::Strict::Array>()
                  ->size(),
              2U);
}

TEST(BuildUtilJson, LineSeparatorsEscapedKeepTheValue) {
    // The raw literals on the right hold a backslash, a "u" and four digits as text, while the
    // inputs hold the characters themselves. The neighbour row matters because U+2027 and U+202A
    // share their first two bytes, E2 80, with U+2028, and U+00A0 shares C2 with U+0085.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\u2028b", R"("a\u2028b")"},
        {"\u2029", R"("\u2029")"},
        {"\u0085x\u0085", R"("\u0085x\u0085")"},
        // Their neighbours stay as they are: U+00A0, U+00C2, U+2027, U+202A, U+20AC.
        {"\u00A0\u00C2\u2027\u202A\u20AC", "\"\u00A0\u00C2\u2027\u202A\u20AC\""},
        {"plain", R"("plain")"},
    };
    for (const auto& [text, expected] : cases) {
        std::string line = json_quote(text);
        // This works in place on text that is already quoted. It changes just the spelling of a
        // character inside a JSON string, so the parse below must give back the original text.
        escape_line_separators(line);
        EXPECT_EQ(line, expected);
        auto parsed = Zarn::Json::Strict::parse(line);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed->get_if<std::string>(), text);
    }
}

TEST(BuildUtilJson, QuoteRejectsInvalidUtf8) {
    // The second text starts with valid characters, so a check that looked at the beginning alone
    // would let it through.
    for (const std::string& bad : {"\xFF"s, "ok\xED\xA0\x80"s}) {
        try {
            (void)json_quote(bad);
            // Reached when json_quote returns normally. The failure is recorded without leaving
            // the test, so the next text is still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "JSON string contains invalid UTF-8");
        }
    }
}

TEST(BuildUtilJson, Arrays) {
    const std::set<std::string> owners = {"b", "a"};
    // A std::set iterates in sorted order, hence "a" comes before "b" although it was inserted
    // second.
    EXPECT_EQ(json_array(owners, json_quote), R"(["a","b"])");
    EXPECT_EQ(json_array(std::vector<std::string>{}, json_quote), "[]");
    EXPECT_EQ(json_array(std::vector<std::string>{"x\"y", "z"}), R"(["x\"y","z"])");
    // The renderer's text goes in verbatim, without added quotes: 1 becomes 10, not "10".
    EXPECT_EQ(json_array(std::vector<int>{1, 2, 3}, [](int v) { return std::to_string(v * 10); }), "[10,20,30]");
}

TEST(BuildUtilJson, ObjectsKeepMembersInOrder) {
    EXPECT_EQ(JsonObject().str(), "{}");
    // Members appear in the order of the add calls and are not sorted: "z" stays first. add_raw
    // inserts its text unquoted, so the caller must pass valid JSON.
    JsonObject object;
    object.add("z", "t\n")
        .add("a", true)
        .add("n", std::int64_t{-9223372036854775807 - 1})
        .add("u", std::uint64_t{18446744073709551615u})
        .add_raw("raw", "{}")
        .add_array("list", std::vector<int>{1, 2}, [](int v) { return std::to_string(v); })
        .add_array("none", std::vector<std::string>{}, json_quote);
    const std::string expected =
        R"({"z":"t\n","a":true,"n":-9223372036854775808,"u":18446744073709551615,"raw":{},"list":[1,2],"none":[]})";
    // The call on an lvalue must leave the object intact, since the rvalue call after it has to
    // give the same text.
    EXPECT_EQ(object.str(), expected);
    EXPECT_EQ(std::move(object).str(), expected);
    // Keys pass the same UTF-8 check as string values.
    EXPECT_THROW((void)JsonObject().add("k\xFF", 1), std::invalid_argument);
}

// The writer places every comma itself, however values, members and containers nest.
TEST(BuildUtilJson, WriterNestsAndSeparates) {
    JsonWriter out;
    // The inner object closes with no member, and the next key must still be preceded by a comma
    // in the outer object.
    out.begin_object().member("a", 1).key("empty").begin_object().end_object();
    out.key("list").array(std::vector<std::string>{"x", "y\t"}, &JsonWriter::text_value);
    // The callback gets the same writer and must write one complete value per item. For 2 it
    // writes [2,true,null], where v > 1 has to come out as a JSON boolean and not as a number.
    out.key("rows").array(std::vector<int>{1, 2}, [](JsonWriter& row, int v) {
        row.begin_array().value(v).value(v > 1).raw("null").end_array();
    });
    // With no items the callback does not run, and the brackets are still written.
    out.key("none").array(std::vector<int>{}, [](JsonWriter& row, int v) { row.value(v); });
    out.member("u", std::uint64_t{18446744073709551615u}).member("s", "\x01").end_object();
    EXPECT_EQ(std::move(out).take(),
              R"({"a":1,"empty":{},"list":["x","y\t"],"rows":[[1,false,null],[2,true,null]],"none":[],)"
              R"("u":18446744073709551615,"s":"\u0001"})");

    JsonWriter values;
    // Outside a container, values are separated by commas too. The result is a list fragment, not
    // a JSON document by itself.
    values.value("top").value(-1);
    EXPECT_EQ(values.text(), R"("top",-1)");
    EXPECT_THROW(JsonWriter().value("\xC3"), std::invalid_argument);
    EXPECT_THROW(JsonWriter().key("\xFF"), std::invalid_argument);
}

// A writer given a buffer writes over its text and keeps its room.
TEST(BuildUtilJson, WriterReusesTheStorageItIsGiven) {
    // 4096 characters are far more than a string stores inside itself, so the room is a heap block
    // that can be handed on by moves. A fresh string holding the five characters of ["a"] would
    // report a much smaller capacity.
    std::string buffer(4096, 'x');
    // Read before the move, because the buffer's state is unspecified afterwards.
    const std::size_t room = buffer.capacity();
    JsonWriter out(std::move(buffer));
    out.begin_array().value("a").end_array();
    const std::string text = std::move(out).take();
    EXPECT_EQ(text, R"(["a"])");
    EXPECT_EQ(text.capacity(), room);
}

TEST(BuildUtilJson, ArrayPropagatesRendererException) {
    const std::vector<std::string> items = {"ok", "\xFF"};
    // The first item renders well and the second throws. The exception must reach the caller
    // instead of a shortened array.
    EXPECT_THROW((void)json_array(items, json_quote), std::invalid_argument);
}

TEST(BuildUtilCompare, ConstantTimeEqual) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Lengths count as well as bytes. A single NUL differs from the empty text, and the last pair
    // differs after its NUL, where a C string comparison would already have stopped.
    const std::vector<Case> cases = {
        {"", "", true},       {"abc", "abd", false}, {"abc", "abcd", false},
        {"abc", "abc", true}, {"\x00"s, "", false},  {"x\x00y"s, "x\x00z"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

}  // namespace
