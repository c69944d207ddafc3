// Tests of the snapshot id: its framing pinned by known ids, and what it leaves out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"

namespace {

using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;
using Detail::compute_snapshot_id;

// The base case of this file: one entry and no directories or lookups, so that each test can
// change a single thing and compare ids.
InputSnapshot with_hello() {
    InputSnapshot snapshot;
    snapshot.entries.emplace("src/a.c", hello_entry());
    return snapshot;
}

TEST(BuildSnapshotIdentity, KnownIdsPinTheFraming) {
    struct Case {
        const char* name;
        std::function<InputSnapshot()> make;
        std::string id;
    };
    // The ids are written out as literals, so a change to the order, width or separation of the
    // hashed fields shows up here even if it is consistent with itself.
    const std::vector<Case> cases = {
        {"empty", [] { return InputSnapshot{}; }, std::string(kEmptyId)},
        {"empty at epoch -1",
         [] {
             InputSnapshot snapshot;
             // The epoch is part of the id, and a negative one is accepted.
             snapshot.reproducibility_epoch = -1;
             return snapshot;
         },
         "23a1d41d2d3a782224c9027c448bfa7712e4c0ba4d1693c3e885fdbad80c0916"},
        {"one file", with_hello, "19caccc2d755308d5e42fe5e2ba84b1e270a8744a01a2c96cc20c03cff68d13a"},
        {"walked root",
         [] {
             InputSnapshot snapshot = with_hello();
             // The empty path stands for the project root, whose only listed member is "src". The
             // same single file gets another id once the directory listings are recorded.
             snapshot.directories.emplace("", DirectoryMembership{"", {"src"}});
             snapshot.directories.emplace("src", DirectoryMembership{"src", {"a.c"}});
             return snapshot;
         },
         "73115c09916c3f866274e80ac9901b641a3a35cd47e48f6125e55ecc09aa7f76"},
        {"one file and a matched lookup",
         [] {
             InputSnapshot snapshot = with_hello();
             // Index 0 is the first search directory, "src", and the digest is that of the file
             // found there.
             snapshot.lookup_guards.push_back(LookupGuard{{"src"}, "a.c", 0, std::string(kHelloSha)});
             return snapshot;
         },
         "fd85a3dd382eb49cb4b94a41ca7175af56340b3f8f40ef8c07d179b8fb7d9647"},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_snapshot_id(c.make()), c.id) << c.name;
}

TEST(BuildSnapshotIdentity, OnlyPermissionBitsOfTheModeCount) {
    const std::string base = compute_snapshot_id(with_hello());
    InputSnapshot setuid = with_hello();
    // Mode 04644 is 0644 plus the set-user-id bit. The id stays the same, so bits above 0777 are
    // dropped before hashing.
    setuid.entries["src/a.c"].mode = 04644;
    EXPECT_EQ(compute_snapshot_id(setuid), base);
    InputSnapshot executable = with_hello();
    // Mode 0744 adds execute permission for the owner, a bit that does count.
    executable.entries["src/a.c"].mode = 0744;
    EXPECT_NE(compute_snapshot_id(executable), base);
}

TEST(BuildSnapshotIdentity, PathsOfThisMachineStayOutOfTheId) {
    InputSnapshot moved = with_hello();
    // These three fields say where the project and store lie on one machine. Were they hashed,
    // equal inputs in two places would get different ids.
    moved.project_root = "/elsewhere";
    moved.tree_root = "/store/trees/x";
    moved.entries["src/a.c"].stored_path = "/store/blobs/a9/a948";
    EXPECT_EQ(compute_snapshot_id(moved), compute_snapshot_id(with_hello()));
}

TEST(BuildSnapshotIdentity, KeysRunInUnsignedByteOrder) {
    ByteOrderedMap<int> keys;
    // "a/b" comes before "a0" because '/' is 0x2F and '0' is 0x30. The byte 0xC3 is 195 when
    // unsigned and sorts last; as a signed char it would be -61 and sort first.
    for (const char* key : {"a0", "\xC3\xA9", "a/b", "a", "B"}) keys.emplace(key, 0);
    std::vector<std::string> order;
    for (const auto& [key, value] : keys) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a/b", "a0", "\xC3\xA9"}));
    // A string_view does not convert to std::string by itself, so this line compiles only while
    // the map's comparison accepts other string types.
    EXPECT_TRUE(keys.contains(std::string_view("a/b")));
}

TEST(BuildSnapshotIdentity, AnUnmatchedGuardDiffersFromAMatchInTheFirstDirectory) {
    InputSnapshot unmatched;
    // Both guards have an empty digest, so the index, -1 against 0, is all that separates them.
    unmatched.lookup_guards.push_back(LookupGuard{{"inc"}, "x.h", -1, ""});
    InputSnapshot first = unmatched;
    first.lookup_guards[0].matched_root_index = 0;
    EXPECT_NE(compute_snapshot_id(unmatched), compute_snapshot_id(first));
    // A lookup that found nothing is still recorded in the id, because a header that appears later
    // could change its result.
    EXPECT_NE(compute_snapshot_id(unmatched), std::string(kEmptyId));
}

}  // namespace
