// The strict JSON parser: scalars, numbers, nesting limits, key order and duplicates, and its failures.
#include "Zarn/Json/Strict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace Json = Zarn::Json::Strict;

namespace {

// Drives Json::parse with tables of input and checks both outcomes: a ParseError with its message
// and byte offset, or a Value with its content and, for scalars, the alternative holding it. Small
// helpers build options and repetitive documents, and the tests share no state. Beyond single
// values, the tests cover numbers kept as exact text, the nesting limit, and key order with
// duplicates. The last test works on Json::Object directly, without the parser.
Json::ParseOptions no_floats() { return {.max_depth = 64, .allow_float = false}; }
// Floats stay allowed, so only the nesting limit can cause a refusal that depends on these
// options.
Json::ParseOptions depth(std::uint64_t max_depth) { return {.max_depth = max_depth, .allow_float = true}; }

// A count of 2 around "1" gives [[1]]; an empty innermost text leaves the deepest array empty.
std::string nested_arrays(int count, std::string_view innermost) {
    return std::string(count, '[') + std::string(innermost) + std::string(count, ']');
}

}  // namespace

TEST(JsonParse, FailuresCarryFixedMessageAndOffset) {
    struct Case {
        std::string input;
        // An empty initializer in the table selects the defaults of ParseOptions.
        Json::ParseOptions options;
        std::string message;
        std::uint64_t offset;
    };
    // Offsets count bytes from zero, and their meaning depends on the error. A bad literal points
    // at its first letter, so [tru] gives 1; input that ends early points at its length, so [1
    // gives 2; a bad escape or control character points just past the offending byte. A repeated
    // key is reported only after its second value has been parsed, at 12 in {"a":1,"a":2}, so an
    // error inside that value comes first. The entry with a NUL byte passes its length because a
    // plain C string would end there.
    const Case cases[] = {
        {"", {}, "nesting limit or unexpected end of input", 0},
        {"   ", {}, "nesting limit or unexpected end of input", 3},
        {"[", {}, "nesting limit or unexpected end of input", 1},
        {"[1]", depth(0), "nesting limit or unexpected end of input", 1},
        {"{\"a\":1}", depth(0), "nesting limit or unexpected end of input", 5},
        {"\xEF\xBB\xBF{}", {}, "invalid value", 0},
        {"[1,]", {}, "invalid value", 3},
        {".5", {}, "invalid value", 0},
        {"+1", {}, "invalid value", 0},
        {"nul", {}, "invalid literal", 0},
        {"[tru]", {}, "invalid literal", 1},
        {"truex", {}, "trailing data", 4},
        {"1 2", {}, "trailing data", 2},
        {"[true false]", {}, "array requires comma or closing bracket", 7},
        {"[1", {}, "unexpected end of input", 2},
        {"[1 ", {}, "unexpected end of input", 3},
        {"{", {}, "object key must be a string", 1},
        {"{1:2}", {}, "object key must be a string", 1},
        {"{\"a\":1,", {}, "object key must be a string", 7},
        {"{\"a\":1, }", {}, "object key must be a string", 8},
        {"{\"a\"", {}, "unexpected end of input", 4},
        {"{\"a\" 1}", {}, "unexpected character", 6},
        {"{\"a\":1 2}", {}, "object requires comma or closing brace", 8},
        {"{\"a\":1", {}, "unexpected end of input", 6},
        {"{\"a\":1,\"a\":2}", {}, "duplicate object key", 12},
        {"{\"a\":01,\"a\":2}", {}, "leading zero in number", 6},
        {"{\"a\":1,\"a\":[}", {}, "invalid value", 12},
        {"\"abc", {}, "unexpected end of input", 4},
        {"\"a\tb\"", {}, "control character in string", 3},
        {std::string("\"a\0\"", 4), {}, "control character in string", 3},
        {"\"\\", {}, "unexpected end of input", 2},
        {"\"\\q\"", {}, "invalid string escape", 3},
        {"\"\\u12g4\"", {}, "invalid unicode escape", 6},
        {"\"\\u12", {}, "unexpected end of input", 5},
        {"\"\\ude00\"", {}, "unexpected low surrogate", 7},
        {"\"\\ud83dx\"", {}, "missing low surrogate", 8},
        {"\"\\ud83d\\x\"", {}, "missing low surrogate", 9},
        {"\"\\ud83d", {}, "unexpected end of input", 7},
        {"\"\\ud83d\\u0041\"", {}, "invalid low surrogate", 13},
        {"\"\\ud83d\\ud83d\"", {}, "invalid low surrogate", 13},
        {"-", {}, "incomplete number", 1},
        {"-a", {}, "invalid number", 1},
        {"01", {}, "leading zero in number", 1},
        {"-01", {}, "leading zero in number", 2},
        {"1.", {}, "incomplete fractional part", 2},
        {"1.e5", {}, "incomplete fractional part", 2},
        {"1e", {}, "incomplete exponent", 2},
        {"1e+", {}, "incomplete exponent", 3},
        {"1E-x", {}, "incomplete exponent", 3},
        {"1.5", no_floats(), "floating-point numbers are not supported", 3},
        {"1e3", no_floats(), "floating-point numbers are not supported", 3},
        {"[1.5e3]", no_floats(), "floating-point numbers are not supported", 6},
    };
    for (const auto& c : cases) {
        const auto result = Json::parse(c.input, c.options);
        ASSERT_FALSE(result.has_value()) << "input: " << c.input;
        // Comparing the whole error checks the offset together with the message.
        EXPECT_EQ(result.error(), (Json::ParseError{c.offset, c.message})) << "input: " << c.input;
    }
}

TEST(JsonParse, ScalarsAndWhitespace) {
    struct Case {
        std::string input;
        Json::Value expected;
    };
    // Spelling decides the type here: 0 and -0 are integers, while 0.0, 0e5 and 1e2 are doubles
    // although their values are whole. The expected string with a NUL needs its length of 7: one
    // byte each for NUL and A, two for the next character and three for the last. Byte 0x7F may
    // stand unescaped, since JSON forbids only control characters below 0x20.
    const Case cases[] = {
        {"null", nullptr},
        {" \t\r\ntrue\n", true},
        {"false", false},
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"0.1", 0.1},
        {"1.50", 1.5},
        {"1e2", 100.0},
        {"0.0", 0.0},
        {"0e5", 0.0},
        {"5e-324", 5e-324},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"\"\"", ""},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "a\"\\/\b\f\n\r\t"},
        {"\"\\u0000\\u0041\\u00e9\\u20AC\"", std::string("\0A\xC3\xA9\xE2\x82\xAC", 7)},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\x7F\"", "\x7F"},
        {"[]", Json::Array{}},
        {"{}", Json::Object{}},
        {"[1, \"a\", [null]]", Json::Array{1, "a", Json::Array{nullptr}}},
    };
    for (const auto& c : cases) {
        const auto result = Json::parse(c.input);
        ASSERT_TRUE(result.has_value()) << "input: " << c.input << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << "input: " << c.input;
        // Pins the stored alternative as well, so 1e2 must be held the way 100.0 is and not as an
        // integer.
        EXPECT_EQ(result->index(), c.expected.index()) << "input: " << c.input;
    }
}

TEST(JsonParse, NegativeZeroKeepsItsSign) {
    const auto fraction = Json::parse("-0.0");
    ASSERT_TRUE(fraction.has_value());
    ASSERT_TRUE(fraction->is_double());
    // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would miss a lost
    // sign.
    EXPECT_TRUE(std::signbit(*fraction->if_double()));

    const auto integer = Json::parse("-0");
    ASSERT_TRUE(integer.has_value());
    // An integer has no negative zero, so -0 without a fraction is just 0.
    EXPECT_EQ(*integer, Json::Value(0));
}

TEST(JsonParse, NumbersThatNoIntegerOrDoubleHoldBecomeExactDecimals) {
    const double inf = std::numeric_limits<double>::infinity();
    using Status = Json::DoubleStatus;
    struct Case {
        std::string text;
        bool is_integral;
        bool fits_int64;
        std::int64_t int64_value;
        Status status;
        double double_value;
    };
    // The integer and double views are independent. 9007199254740993.0 is 2^53 + 1, which int64
    // holds exactly but a double rounds to ...992. 92233720368547758.07e2 is the largest int64
    // once the exponent is applied, while its double rounds up to 2^63. The long form of 0.1 has
    // 0.1 as its nearest double, yet it stays a Number with its full text, unlike the short "0.1",
    // which parses to a plain double.
    const Case cases[] = {
        {"1e400", true, false, 0, Status::Overflow, inf},
        {"-1e400", true, false, 0, Status::Overflow, -inf},
        {"1e-400", false, false, 0, Status::Underflow, 0.0},
        {"-1e-400", false, false, 0, Status::Underflow, -0.0},
        {"2e-324", false, false, 0, Status::Underflow, 0.0},
        {"9007199254740993.0", true, true, 9007199254740993, Status::Finite, 9007199254740992.0},
        {"9223372036854775808", true, false, 0, Status::Finite, 9223372036854775808.0},
        {"-9223372036854775809", true, false, 0, Status::Finite, -9223372036854775808.0},
        {"18446744073709551616", true, false, 0, Status::Finite, 18446744073709551616.0},
        {"0.1000000000000000055511151231257827", false, false, 0, Status::Finite, 0.1},
        {"92233720368547758.07e2", true, true, 9223372036854775807, Status::Finite, 9223372036854775807.0},
        {"-92233720368547758.08e2", true, true, std::numeric_limits<std::int64_t>::min(), Status::Finite,
         -9223372036854775808.0},
    };
    for (const auto& c : cases) {
        const auto result = Json::parse(c.text);
        ASSERT_TRUE(result.has_value()) << c.text;
        const Json::Number* number = result->if_number();
        // Stops before the null pointer would be dereferenced and shows which alternative was
        // chosen instead.
        ASSERT_NE(number, nullptr) << c.text << " parsed as alternative " << result->index();
        EXPECT_EQ(number->text, c.text);
        EXPECT_EQ(number->is_integral, c.is_integral) << c.text;
        EXPECT_EQ(number->fits_int64, c.fits_int64) << c.text;
        EXPECT_EQ(number->int64_value, c.int64_value) << c.text;
        EXPECT_EQ(number->double_status, c.status) << c.text;
        EXPECT_EQ(number->double_value, c.double_value) << c.text;
        // Needed for -1e-400, which underflows to negative zero and would compare equal to 0.0
        // above.
        EXPECT_EQ(std::signbit(number->double_value), std::signbit(c.double_value)) << c.text;
    }
}

// With a limit of n, n nested containers may hold values and one more level is accepted only if it
// is empty. With 64, 65 brackets around nothing parse, but 65 around a 1 don't.
TEST(JsonParse, NestingLimitAllowsOnlyEmptyContainersAtTheLimit) {
    EXPECT_TRUE(Json::parse("[]", depth(0)).has_value());
    EXPECT_TRUE(Json::parse("{}", depth(0)).has_value());
    EXPECT_TRUE(Json::parse(nested_arrays(64, "1"), depth(64)).has_value());
    EXPECT_TRUE(Json::parse(nested_arrays(65, ""), depth(64)).has_value());
    // The 1 sits at offset 65, right behind the 65 opening brackets.
    EXPECT_EQ(Json::parse(nested_arrays(65, "1"), depth(64)).error(),
              (Json::ParseError{65, "nesting limit or unexpected end of input"}));
    // The same offset for another reason: here it is the 66th bracket that goes too deep.
    EXPECT_EQ(Json::parse(nested_arrays(66, ""), depth(64)).error(),
              (Json::ParseError{65, "nesting limit or unexpected end of input"}));
    // A hostile depth stops at the limit instead of exhausting the stack.
    EXPECT_EQ(Json::parse(std::string(1'000'000, '['), depth(64)).error().offset, 65u);
}

TEST(JsonParse, ObjectKeysAreOrderedByUnsignedBytes) {
    // The two-byte key starts with 0xC3, which is negative as a signed char and would then sort
    // first; as an unsigned byte it comes last. B (0x42) precedes a (0x61), and a precedes the
    // longer ab.
    const auto result = Json::parse("{\"b\":1,\"\xC3\xA9\":2,\"a\":3,\"ab\":4,\"B\":5}");
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *result->if_object()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    // The pointer must be non-null before the next line reads through it; an absent key such as
    // "c" gives null.
    ASSERT_NE(result->find("ab"), nullptr);
    EXPECT_EQ(*result->find("ab"), Json::Value(4));
    EXPECT_EQ(result->find("c"), nullptr);
}

namespace {

// An object of `count` members "k<i>":i, with i running up or down.
std::string numbered_object(int count, bool descending, std::string_view extra_member = {}) {
    std::string text = "{";
    for (int n = 0; n < count; ++n) {
        // With count 3 and descending set, i runs 2, 1, 0.
        const int i = descending ? count - 1 - n : n;
        // Adding 1000 keeps each key at four digits for counts up to 9000, so byte order matches
        // numeric order. Without it k10 would sort before k2.
        text += (n == 0 ? "\"k" : ",\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
    }
    // Goes in last and verbatim, so the caller supplies the quotes and colon.
    if (!extra_member.empty()) {
        text += ',';
        text += extra_member;
    }
    return text + "}";
}

}  // namespace

TEST(JsonParse, KeyOrderAndDuplicatesHoldInEveryOrderAndSize) {
    // Ascending keys, a few out of order, and more out of order than a member list is sorted by
    // insertion for: each is stored in key order, and a repeated key fails just after its value.
    for (const int count : {3, 20, 300}) {
        // Descending input places each key before those already read, the hardest case for keeping
        // members sorted.
        for (const bool descending : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (descending ? " descending" : " ascending"));
            const auto result = Json::parse(numbered_object(count, descending));
            ASSERT_TRUE(result.has_value());
            const Json::Object& members = *result->if_object();
            ASSERT_EQ(members.size(), static_cast<std::size_t>(count));
            // Iteration must count up from 0 whichever way the text ran, which shows that each
            // value moved together with its key.
            int expected = 0;
            for (const auto& [key, value] : members) {
                EXPECT_EQ(key, "k" + std::to_string(1000 + expected));
                EXPECT_EQ(value, Json::Value(expected));
                ++expected;
            }
            // Repeats the first, middle and last key number, so the clash falls at either end and
            // inside the sorted members.
            for (const int repeated : {0, count / 2, count - 1}) {
                const std::string text =
                    numbered_object(count, descending, "\"k" + std::to_string(1000 + repeated) + "\":7");
                // The repeated member is the last one, so the position just after its value is the
                // closing brace, at size - 1.
                EXPECT_EQ(Json::parse(text).error(), (Json::ParseError{text.size() - 1, "duplicate object key"}));
            }
        }
    }
}

TEST(JsonValue, ObjectKeepsTheInterfaceOfAnOrderedMap) {
    Json::Object object{{"b", 1}, {"a", 2}, {"b", 3}};  // as with a map, the first "b" is kept
    EXPECT_EQ(Json::serialize(object).value(), "{\"a\":2,\"b\":1}");
    // emplace leaves the existing a at 2, whereas insert_or_assign below overwrites it with 5. In
    // both, second is true only when a new key was added.
    EXPECT_FALSE(object.emplace("a", 9).second);
    EXPECT_TRUE(object.insert_or_assign("c", 4).second);
    EXPECT_FALSE(object.insert_or_assign("a", 5).second);
    // Indexing creates the missing key, which then sorts ahead of the letters because '0' is 0x30.
    object["0"] = "zero";
    EXPECT_EQ(object.erase("b"), 1u);
    EXPECT_EQ(object.erase("b"), 0u);
    EXPECT_EQ(Json::serialize(object).value(), "{\"0\":\"zero\",\"a\":5,\"c\":4}");
    EXPECT_TRUE(object.contains("c"));
    EXPECT_EQ(object.at("c"), Json::Value(4));
    // The cast to void discards the result on purpose, as only the exception matters.
    EXPECT_THROW((void)object.at("missing"), std::out_of_range);
    // Members may arrive unsorted and repeated: the result is ordered by key, and the first y,
    // with value 1, wins over the later 3.
    EXPECT_EQ(Json::Object::from_members({{"y", 1}, {"x", 2}, {"y", 3}}), (Json::Object{{"x", 2}, {"y", 1}}));
}
