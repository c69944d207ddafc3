// Tests of the shared path rules: logical paths, excluded names, sorted listings and name lookups.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"

namespace {

using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;
using Detail::evaluate_one_guard;
using Detail::read_sorted_dir_entries;

TEST(BuildSnapshotPathRules, NormalizeLogical) {
    // In "x/../../y" the first ".." cancels "x" and the second has nothing left to cancel, so it
    // stays in front: "../y". Both "." and the empty path become "", the name of the project root.
    // A trailing slash survives in "a/" but not after "..".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src//a/./b.c", "src/a/b.c"},
        {".", ""},
        {"", ""},
        {"x/../../y", "../y"},
        {"/", "/"},
        {"./a", "a"},
        {"a/", "a/"},
        {"..foo", "..foo"},
        {"a/b/../c", "a/c"},
        {"../../", "../.."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(Detail::normalize_logical(input), expected) << input;
}

TEST(BuildSnapshotPathRules, ExcludedNames) {
    // A listed name is normally excluded, as "build" is. Listing ".env.example" does the opposite
    // and keeps a name that the rule for ".env." would drop.
    const std::vector<std::string> listed = {"build", ".env.example"};
    // Apart from "build", these are excluded without being listed: ".env" itself, names starting
    // with ".env." and names ending in ".pem" or ".key".
    for (const char* name : {".env", ".env.local", "id.pem", ".pem", "id.key", ".key", "build"}) {
        EXPECT_TRUE(Detail::is_excluded_name(name, listed)) << name;
    }
    // Matching is exact and sensitive to case: ".envrc" has no dot after ".env", "key" has no dot
    // before it, and "builds" merely starts with a listed name.
    for (const char* name : {".env.example", ".envrc", "env", ".ENV", "key", "a.PEM", "builds", ""}) {
        EXPECT_FALSE(Detail::is_excluded_name(name, listed)) << name;
    }
}

TEST(BuildSnapshotPathRules, ListingIsFilteredAndSortedByBytes) {
    ProjectDirs dirs;
    for (const char* name : {"a", ".env", ".env.local", ".env.example", "id.key", "cert.pem", "B", "mine"}) {
        make_file(dirs.project() / name, "x");
    }
    const auto names = read_sorted_dir_entries(dirs.project(), {"mine", ".env.example"});
    ASSERT_TRUE(names) << error_text(names.error());
    // Three of the eight names remain, ordered by their first bytes: '.' is 0x2E, 'B' is 0x42 and
    // 'a' is 0x61. A sort that followed a locale could put "a" before "B".
    EXPECT_EQ(*names, (std::vector<std::string>{".env.example", "B", "a"}));

    // A directory reached through a link is listed like the directory itself.
    std::filesystem::create_directory_symlink(dirs.project(), dirs.base() / "link");
    const auto through_link = read_sorted_dir_entries(dirs.base() / "link", {"mine", ".env.example"});
    ASSERT_TRUE(through_link);
    EXPECT_EQ(*through_link, *names);
}

TEST(BuildSnapshotPathRules, ListingARegularFileFails) {
    ProjectDirs dirs;
    const auto file = make_file(dirs.project() / "f", "x");
    const auto names = read_sorted_dir_entries(file, {});
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().code, 1);
    // The system error is part of the message, so the failure reads as "not a directory" and not
    // as an empty listing.
    EXPECT_EQ(names.error().message,
              "snapshot: cannot open directory '" + file.string() + "'" + ZarnTest::errno_suffix(ENOTDIR));
}

class BuildSnapshotLookup : public ::testing::Test {
  protected:
    // Must stay above root_, which is initialized from it; members are built in the order of their
    // declaration.
    ProjectDirs dirs_;
    const std::filesystem::path& root_ = dirs_.project();
};

TEST_F(BuildSnapshotLookup, FirstRegularFileWins) {
    // A directory with the wanted name does not count as a match, so the search goes on from
    // "inc0" to the next place.
    std::filesystem::create_directories(root_ / "inc0" / "x.h");
    make_file(root_ / "inc1" / "x.h", kHello);
    make_file(root_ / "inc2" / "x.h", "later");
    // Search directories may be relative to the project or absolute, as "inc1" is here. The index
    // refers to this list, so the match in the second place gives 1.
    const auto guard = evaluate_one_guard(root_, {}, {"inc0", (root_ / "inc1").string(), "inc2"}, "x.h");
    ASSERT_TRUE(guard) << error_text(guard.error());
    EXPECT_EQ(guard->matched_root_index, 1);
    EXPECT_EQ(guard->matched_sha256, kHelloSha);
    // All three directories are kept, including the one after the match, so the same lookup can be
    // repeated later.
    EXPECT_EQ(guard->search_dirs.size(), 3U);
    EXPECT_EQ(guard->lookup_name, "x.h");
}

TEST_F(BuildSnapshotLookup, NoMatchKeepsMinusOne) {
    // The link is found in "." but leads nowhere. That counts as no match, as do a search
    // directory that does not exist and an empty list; none of them is an error.
    std::filesystem::create_directory_symlink("missing", root_ / "dangling.h");
    for (const std::vector<std::string>& search : {std::vector<std::string>{}, std::vector<std::string>{".", "nope"}}) {
        const auto guard = evaluate_one_guard(root_, {}, search, "dangling.h");
        ASSERT_TRUE(guard) << error_text(guard.error());
        EXPECT_EQ(guard->matched_root_index, -1);
        EXPECT_EQ(guard->matched_sha256, "");
    }
}

TEST_F(BuildSnapshotLookup, ACandidateLinkOutsideEveryRootFails) {
    const auto outside = dirs_.base() / "outside";
    make_file(outside / "x.h", kHello);
    std::filesystem::create_directories(root_ / "inc");
    std::filesystem::create_symlink(outside / "x.h", root_ / "inc" / "x.h");
    // A candidate that leads out of the declared roots ends the lookup with an error. Treating it
    // as no match would hide that a file was there.
    const auto refused = evaluate_one_guard(root_, {}, {"inc"}, "x.h");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 3);
    // The message names the link inside the project, not the file it points to.
    EXPECT_EQ(refused.error().message, "resolve_confined_path: '" + (root_ / "inc" / "x.h").string() +
                                           "' escapes declared roots (root='" + root_.string() + "')" +
                                           ZarnTest::errno_suffix(EACCES));

    // The same lookup succeeds once the target's directory is passed as an extra root. The index
    // is still 0, because it counts search directories and not roots.
    const auto allowed = evaluate_one_guard(root_, {outside}, {"inc"}, "x.h");
    ASSERT_TRUE(allowed) << error_text(allowed.error());
    EXPECT_EQ(allowed->matched_root_index, 0);
}

}  // namespace
