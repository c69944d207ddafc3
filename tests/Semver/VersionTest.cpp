// The strict semantic-version parser.
#include "Zarn/Semver/Version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using Zarn::Semver::Version;
using Zarn::Semver::Detail::parse_version;

TEST(SemverParse, AcceptedVersionsSplitIntoParts) {
    struct Case {
        std::string text;
        Version expected;
    };
    // The expected fields are the three numbers, the text after the first hyphen and the text
    // after the plus. A hyphen behind the plus belongs to the build text, and in "1.2.3--" the
    // second hyphen is itself the pre-release. Leading zeros are fine in build text and in "0a",
    // which is not purely numeric.
    const Case cases[] = {
        {"1.2.3-rc.1+build.5", {1, 2, 3, "rc.1", "build.5"}},
        {"1.0.0-alpha-1", {1, 0, 0, "alpha-1", ""}},
        {"1.0.0+build-7", {1, 0, 0, "", "build-7"}},
        {"1.0.0-a-b+c-d", {1, 0, 0, "a-b", "c-d"}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"4294967295.0.0", {4294967295u, 0, 0, "", ""}},
        {"1.2.3+01", {1, 2, 3, "", "01"}},
        {"1.2.3-0a", {1, 2, 3, "0a", ""}},
        {"1.2.3-0", {1, 2, 3, "0", ""}},
        {"1.2.3--", {1, 2, 3, "-", ""}},
        {"10.20.30-x.7.z.92", {10, 20, 30, "x.7.z.92", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text, false), c.expected) << c.text;
    }
}

TEST(SemverParse, MalformedVersionsGiveNothing) {
    // 4294967296 is one more than an unsigned 32-bit number holds. "01" after the hyphen is
    // refused as a number with a leading zero. The last row passes its length, 6, so that the NUL
    // byte stays in the text; without it the string would be the valid "1.2.3".
    const std::string rejected[] = {
        "",
        "1.2",
        "1.2.",
        "1.2.3.4",
        ".1.2",
        "1..2",
        "1.2.x",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "4294967296.0.0",
        "1.4294967296.0",
        "1.2.99999999999999999999",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-a..b",
        "1.2.3-a.",
        "1.2.3-.a",
        "1.2.3-01",
        "1.2.3+a+b",
        "1.2.3-a+b+c",
        "1.2.3-a_b",
        "1.2.3+a_b",
        "-1.2.3",
        "+1.2.3",
        "1-2.3.4",
        " 1.2.3",
        "1.2.3 ",
        "v1.2.3",
        "1.2.3-\xC3\xA9",
        std::string("1.2.3\0", 6),
    };
    for (const auto& text : rejected) {
        EXPECT_EQ(parse_version(text, false), std::nullopt) << text;
    }
}

// The flag makes the prefix optional, not required: one v in either case may stand in front, and a
// full version must still follow.
TEST(SemverParse, LeadingVOnlyWhenAllowed) {
    const Version expected{1, 2, 3, "", ""};
    EXPECT_EQ(parse_version("v1.2.3", true), expected);
    EXPECT_EQ(parse_version("V1.2.3", true), expected);
    EXPECT_EQ(parse_version("1.2.3", true), expected);
    EXPECT_EQ(parse_version("V1.2.3", false), std::nullopt);
    EXPECT_EQ(parse_version("vv1.2.3", true), std::nullopt);
    EXPECT_EQ(parse_version("v", true), std::nullopt);
    EXPECT_EQ(parse_version("v", false), std::nullopt);
    EXPECT_EQ(parse_version("", true), std::nullopt);
}
