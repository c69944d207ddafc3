// Lowercase hex encoding and its strict decoding.
#include "Zarn/Encoding/Hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace Hex = Zarn::Encoding::Hex;

TEST(EncodingHex, EncodesLowercaseHighNibbleFirst) {
    const std::vector<std::uint8_t> bytes{0x00, 0xFF, 0x10};
    EXPECT_EQ(Hex::encode(bytes), "00ff10");
    const std::array<std::byte, 2> raw{std::byte{0xAB}, std::byte{0x09}};
    EXPECT_EQ(Hex::encode(raw), "ab09");
    // The byte 0x80 is negative where char is signed; it must still give the two digits 80, with
    // no sign extension leaking in.
    EXPECT_EQ(Hex::encode(std::string_view("\x7f\x80", 2)), "7f80");
    EXPECT_EQ(Hex::encode(std::span<const std::uint8_t>{}), "");
}

TEST(EncodingHex, DecodesEitherCaseStrictly) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        std::optional<Bytes> expected;
    };
    // Empty text decodes to an empty vector, which differs from nullopt. "0" fails for its odd
    // length, "0g" and "g0" for a bad low and a bad high digit. "00 1" has four characters, so
    // only the space can make it fail.
    const Case cases[] = {
        {"00FF10", Bytes{0x00, 0xFF, 0x10}},
        {"00ff10", Bytes{0x00, 0xFF, 0x10}},
        {"aB", Bytes{0xAB}},
        {"", Bytes{}},
        {"0", std::nullopt},
        {"zz", std::nullopt},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"00 1", std::nullopt},
        {std::string("0\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex::decode(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(EncodingHex, TellsWhetherEveryByteIsADigit) {
    EXPECT_TRUE(Hex::all_digits("0123456789abcdefABCDEF"));
    // Holds for empty text because there is no byte that breaks the rule.
    EXPECT_TRUE(Hex::all_digits(""));
    EXPECT_FALSE(Hex::all_digits("0g"));
    // The explicit length keeps the NUL in the string, so a scan that stopped at a terminator
    // would wrongly accept it.
    EXPECT_FALSE(Hex::all_digits(std::string("a\0", 2)));
    EXPECT_FALSE(Hex::all_digits("ab "));
}

TEST(EncodingHex, TellsTheLowercaseShapeOfAGivenLength) {
    EXPECT_TRUE(Hex::all_lowercase_digits("0123456789abcdef", 16));
    EXPECT_TRUE(Hex::all_lowercase_digits("", 0));
    EXPECT_FALSE(Hex::all_lowercase_digits("0123456789abcdeF", 16));
    EXPECT_FALSE(Hex::all_lowercase_digits("0123456789abcdef", 15));
    EXPECT_FALSE(Hex::all_lowercase_digits("0123456789abcdef", 17));
    // The text is exactly 13 characters long, so the length matches and the refusal must come from
    // its characters.
    EXPECT_FALSE(Hex::all_lowercase_digits("../../escaped", 13));
    EXPECT_FALSE(Hex::all_lowercase_digits(std::string("a\0", 2), 2));
    // Every byte at every place of a digest, within the eight-byte steps and in the tail after them.
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // 64 is eight full steps with no tail; 13 is one step of eight and a tail of five.
    for (const std::size_t length : {std::size_t{64}, std::size_t{13}}) {
        for (std::size_t place = 0; place < length; ++place) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text = digest.substr(0, length);
                text[place] = static_cast<char>(byte);
                // The expected answer is worked out one byte at a time, independently of the
                // stepped code under test. Only one place changes per check, so a failure names
                // the exact position and byte.
                const bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
                ASSERT_EQ(Hex::all_lowercase_digits(text, length), digit) << length << " " << place << " " << byte;
            }
        }
    }
}

TEST(EncodingHex, RoundTripsEveryByte) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    // The 256 bytes become 512 digits and must come back in the same order.
    EXPECT_EQ(Hex::decode(Hex::encode(all)), all);
}
