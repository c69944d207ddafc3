// The entry path policy and the per-archive path tracker.
#include <gtest/gtest.h>

#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/PathPolicy.hpp"

namespace {

using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::fails_with;

// Expects a count of at least 1, as the first component is written unconditionally. The result has
// 2 * count - 1 bytes, so 64 components take 127 bytes and stay far below the byte cap.
std::string components(std::size_t count) {
    std::string path = "c";
    for (std::size_t i = 1; i < count; ++i) path += "/c";
    return path;
}

// A path of `total` bytes made of 100-byte components (fewer than 64 of them).
std::string path_of_bytes(std::size_t total) {
    // The loop stops with 1 to 101 bytes still to fill, so for a total of 1 or more the last
    // component is never empty and the path never ends in a slash. For 4096 it adds 40 pieces of
    // 101 bytes (4040) and then 56 bytes, which makes 41 components.
    std::string path;
    while (total - path.size() > 101) path += std::string(100, 'a') + "/";
    return path + std::string(total - path.size(), 'b');
}

TEST(ArchivePath, AcceptedPathsComeOutNormalised) {
    // The cases sit on the accepting side of each boundary: 255 bytes in one component and 64
    // components still pass. A directory may come with or without its trailing slash and gives the
    // same path, while bytes outside ASCII pass through unchanged.
    const struct {
        std::string raw;
        bool is_directory;
        std::string path;
        std::size_t components;
    } cases[] = {
        {"a/b", false, "a/b", 2},
        {"a/b/", true, "a/b", 2},
        {"a", true, "a", 1},
        {std::string(255, 'n'), false, std::string(255, 'n'), 1},
        {components(64), false, components(64), 64},
        {"caf\xC3\xA9/x", false, "caf\xC3\xA9/x", 2},
    };
    for (const auto& c : cases) {
        const auto validated = validate_archive_path(c.raw, c.is_directory, ReadLimits{});
        ASSERT_TRUE(validated) << c.raw << ": " << validated.error().message;
        EXPECT_EQ(validated->path, c.path);
        EXPECT_EQ(validated->components.size(), c.components);
    }
    const std::string longest = path_of_bytes(4096);
    // Checks the helper itself first; with a wrong length the next line would say nothing about
    // the 4096 byte boundary.
    ASSERT_EQ(longest.size(), 4096U);
    EXPECT_TRUE(validate_archive_path(longest, false, ReadLimits{}));
}

// Only one trailing slash is forgiven, and only for directories, so "a/b/" fails as a file and
// "a//" fails as a directory. Control bytes are escaped in the messages, while a backslash is
// printed as it is.
TEST(ArchivePath, RefusedPaths) {
    const struct {
        // Has to be a std::string, because one case holds a NUL byte. It is built with an explicit
        // length of 3, without which the path would end after "a".
        std::string raw;
        bool is_directory;
        // Tells which rule won when a path breaks two. With 65 plain components before "..", the
        // count fails first (LimitExceeded). With 64 before it, ".." is itself the 65th component
        // and is judged unsafe before it is counted (PolicyViolation).
        Code code;
        std::string message;
    } cases[] = {
        {"", false, Code::PolicyViolation, "Archive: entry path is empty"},
        {"a/b/", false, Code::PolicyViolation, "Archive: regular file path ends with '/': 'a/b/'"},
        {"/", true, Code::PolicyViolation, "Archive: invalid directory path '/'"},
        {"a//", true, Code::PolicyViolation, "Archive: invalid directory path 'a//'"},
        {"/etc/passwd", false, Code::PolicyViolation, "Archive: absolute or non-normal path '/etc/passwd'"},
        {"a//b", false, Code::PolicyViolation, "Archive: absolute or non-normal path 'a//b'"},
        {"a/./b", false, Code::PolicyViolation, "Archive: unsafe path component in 'a/./b'"},
        {"a/../b", false, Code::PolicyViolation, "Archive: unsafe path component in 'a/../b'"},
        {".", false, Code::PolicyViolation, "Archive: unsafe path component in '.'"},
        {"..", true, Code::PolicyViolation, "Archive: unsafe path component in '..'"},
        {"a/" + std::string(256, 'n'), false, Code::PolicyViolation,
         "Archive: unsafe path component in 'a/" + std::string(256, 'n') + "'"},
        {"a\\b", false, Code::PolicyViolation, "Archive: unsafe characters in path 'a\\b'"},
        {std::string("a\0b", 3), false, Code::PolicyViolation, "Archive: unsafe characters in path 'a\\x00b'"},
        // A line break would split one inventory line into two.
        {"x\nF 5 644 y", false, Code::PolicyViolation, "Archive: unsafe characters in path 'x\\nF 5 644 y'"},
        {"x\ry", false, Code::PolicyViolation, "Archive: unsafe characters in path 'x\\ry'"},
        {components(65), false, Code::LimitExceeded, "Archive: path exceeds 64 components: '" + components(65) + "'"},
        // Whichever comes first from the left wins.
        {components(65) + "/..", false, Code::LimitExceeded,
         "Archive: path exceeds 64 components: '" + components(65) + "/..'"},
        {components(64) + "/..", false, Code::PolicyViolation,
         "Archive: unsafe path component in '" + components(64) + "/..'"},
        {"../" + components(64), false, Code::PolicyViolation,
         "Archive: unsafe path component in '../" + components(64) + "'"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(validate_archive_path(c.raw, c.is_directory, ReadLimits{}), c.code, c.message)) << c.raw;
    }
}

TEST(ArchivePath, ByteCapCountsTheWholePath) {
    // One byte over the cap, but only 41 components of at most 100 bytes, so neither the component
    // count nor the component length can be the cause of the refusal.
    const std::string too_long = path_of_bytes(4097);
    const auto refused = validate_archive_path(too_long, false, ReadLimits{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<int>(Code::LimitExceeded));
    EXPECT_TRUE(refused.error().message.starts_with("Archive: entry path exceeds 4096 byte cap: '"));
}

// The second argument is the greatest length allowed, inclusive: 255 bytes pass and 256 do not.
// Separators of both kinds are refused, since the name has to be exactly one component.
TEST(ArchivePath, SingleComponents) {
    EXPECT_TRUE(is_safe_single_component("name", 255));
    EXPECT_TRUE(is_safe_single_component(std::string(255, 'n'), 255));
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                            std::string("a\0b", 3), std::string(256, 'n')}) {
        EXPECT_FALSE(is_safe_single_component(bad, 255)) << bad;
    }
}

// Only for paths that are expected to pass the policy, because value() is taken without a check.
ValidatedPath validated(std::string_view raw, bool is_directory = false) {
    return validate_archive_path(raw, is_directory, ReadLimits{}).value();
}

TEST(ArchivePath, TrackerRefusesDuplicatesAndConflicts) {
    // The budget is large enough that no charge can fail here, which leaves path conflicts as the
    // only reason for a refusal.
    PathTracker tracker(1 << 20);
    // Recording "a/b" also makes "a" known as a directory, although the archive has not listed it.
    // A file named "a" is therefore a conflict.
    ASSERT_TRUE(tracker.record(validated("a/b"), false));
    EXPECT_TRUE(fails_with(tracker.record(validated("a"), false), Code::PolicyViolation,
                           "Archive: file conflicts with existing directory 'a'"));
    // A directory may be listed once after its children, so this is no duplicate yet; the second
    // time it is. It also shows that the refused file "a" left no record behind.
    EXPECT_TRUE(tracker.record(validated("a", true), true));
    EXPECT_TRUE(fails_with(tracker.record(validated("a", true), true), Code::PolicyViolation,
                           "Archive: duplicate entry path 'a'"));
    EXPECT_TRUE(fails_with(tracker.record(validated("a/b"), false), Code::PolicyViolation,
                           "Archive: duplicate entry path 'a/b'"));

    // The opposite order needs a fresh tracker: here "a" is already a file when "a/b" wants it as
    // a parent.
    PathTracker parents(1 << 20);
    ASSERT_TRUE(parents.record(validated("a"), false));
    EXPECT_TRUE(fails_with(parents.record(validated("a/b"), false), Code::PolicyViolation,
                           "Archive: file-as-parent conflict at 'a'"));
}

TEST(ArchivePath, TrackerBudget) {
    PathTracker tracker(100);
    ASSERT_TRUE(tracker.record(validated(std::string(30, 'n')), false));
    // An entry costs 64 plus its path length, here 64 + 30 = 94, and a path without parents has no
    // prefixes to pay for. The next entry would need 74 more, far beyond the 100 allowed.
    EXPECT_EQ(tracker.used(), 94U);
    EXPECT_TRUE(fails_with(tracker.record(validated(std::string(10, 'm')), false), Code::LimitExceeded,
                           "Archive: aggregate path/inventory metadata exceeds limit"));
}

TEST(ArchivePath, FailedPrefixChargeKeepsEarlierPrefixes) {
    // The entry itself fits (73 of 100), but its prefixes cost 33, 35, 37, ...: the third fails.
    PathTracker tracker(100);
    // The entry's own cost is checked against the budget but not yet taken when the prefixes are
    // charged, shortest first. 33 + 35 = 68 fits; adding 37 would give 105 and fails. Its message
    // differs from the one for an entry that does not fit by itself.
    const auto refused = tracker.record(validated("a/b/c/d/e"), false);
    EXPECT_TRUE(fails_with(refused, Code::LimitExceeded, "Archive: aggregate metadata exceeds limit"));
    // The charge that failed is not added, and neither is the entry's own 73.
    EXPECT_EQ(tracker.used(), 68U);
    EXPECT_TRUE(tracker.knows_directory("a"));
    EXPECT_TRUE(tracker.knows_directory("a/b"));
    EXPECT_TRUE(tracker.knows_directory("a/b/c"));  // added, though its charge failed
    // The walk over the prefixes ends at the failed charge, so the longer ones are never reached.
    EXPECT_FALSE(tracker.knows_directory("a/b/c/d"));
}

}  // namespace
