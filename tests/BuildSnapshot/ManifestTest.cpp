// Tests of the snapshot manifest: its exact text, where and how it is written, and invalid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Snapshot/Manifest.hpp"

namespace {

using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;

TEST(BuildSnapshotManifest, EmptySnapshotIsWrittenIntoANewStore) {
    ProjectDirs dirs;
    // Fixes the mask so that the expected mode does not depend on the environment: 0666 without
    // the bits of 022 is 0644.
    ZarnTest::ScopedUmask umask(022);
    InputSnapshot snapshot;
    snapshot.snapshot_id = std::string(kEmptyId);
    const auto written = write_snapshot_manifest(snapshot, dirs.store());
    ASSERT_TRUE(written) << error_text(written.error());
    EXPECT_EQ(*written, dirs.store() / "manifests" / (std::string(kEmptyId) + ".json"));
    // The text is compact JSON on one line, ending in a newline. It is compared as a whole, so a
    // change in member order or spacing fails.
    EXPECT_EQ(ZarnTest::read_text(*written), R"({"schema_version":1,"snapshot_id":")" + std::string(kEmptyId) +
                                                 R"(","reproducibility_epoch":0,"entries":[],"lookup_guards":[]})"
                                                 "\n");
    EXPECT_EQ(mode_of(*written), 0644U);

    // Writing the same manifest again succeeds and leaves one file, with no temporary file beside
    // it.
    ASSERT_TRUE(write_snapshot_manifest(snapshot, dirs.store()));
    EXPECT_EQ(ZarnTest::list_names(dirs.store() / "manifests").size(), 1U);
}

TEST(BuildSnapshotManifest, EntriesAndGuardsKeepTheirMemberOrder) {
    InputSnapshot snapshot;
    // The text builder takes any id; the rule of 64 hexadecimal digits is applied by
    // write_snapshot_manifest.
    snapshot.snapshot_id = "id";
    snapshot.reproducibility_epoch = -7;
    snapshot.entries.emplace("src/a.c", hello_entry());
    SnapshotEntry odd;
    // Quote, backslash and tab each need an escape in a JSON string.
    odd.logical_path = "q\"b\\t\tz";
    odd.kind = 1;
    // This is 9223372036854775809, one more than 2 to the 63rd. It does not fit a signed 64-bit
    // integer, and a double would round it, so it must be printed as an unsigned integer.
    odd.size = (std::uint64_t{1} << 63) + 1;
    odd.symlink_target = "../t";
    // Added second but written first, because entries run in byte order of their paths and 'q'
    // comes before 's'.
    snapshot.entries.emplace(odd.logical_path, odd);
    // Guards keep the order in which they were added, so "x.h" stays ahead of "a.c". Their search
    // directories do not appear in the text.
    snapshot.lookup_guards.push_back(LookupGuard{{"inc"}, "x.h", -1, ""});
    snapshot.lookup_guards.push_back(LookupGuard{{"src"}, "a.c", 0, std::string(kHelloSha)});

    const auto text = Detail::manifest_text(snapshot);
    ASSERT_TRUE(text) << error_text(text.error());
    const std::string sha(kHelloSha);
    EXPECT_EQ(*text, R"({"schema_version":1,"snapshot_id":"id","reproducibility_epoch":-7,"entries":[)"
                     R"({"logical_path":"q\"b\\t\tz","sha256":"","size":9223372036854775809,"symlink_target":"../t"},)"
                     R"({"logical_path":"src/a.c","sha256":")" +
                         sha +
                         R"(","size":12,"symlink_target":""}],)"
                         R"("lookup_guards":[{"lookup_name":"x.h","matched_root_index":-1,"matched_sha256":""},)"
                         R"({"lookup_name":"a.c","matched_root_index":0,"matched_sha256":")" +
                         sha +
                         R"("}]})"
                         "\n");
}

TEST(BuildSnapshotManifest, InvalidUtf8IsAnErrorAndWritesNothing) {
    ProjectDirs dirs;
    InputSnapshot snapshot;
    snapshot.snapshot_id = std::string(kEmptyId);
    SnapshotEntry entry = hello_entry();
    // In UTF-8 the byte 0xE9 begins a sequence of three bytes, and here nothing follows it. The id
    // is valid, so the path alone causes the error.
    entry.logical_path = "src/\xE9";
    snapshot.entries.emplace(entry.logical_path, entry);

    const auto written = write_snapshot_manifest(snapshot, dirs.store());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, 1);
    EXPECT_EQ(written.error().kind, Zarn::Result::ErrorKind::InvalidArgument);
    EXPECT_NE(written.error().message.find("JSON string contains invalid UTF-8"), std::string::npos);
    // Not even the store directory exists, so the text is built and checked before anything is
    // created.
    EXPECT_FALSE(std::filesystem::exists(dirs.store()));
}

TEST(BuildSnapshotManifest, AnIdThatIsNotASnapshotIdIsRefusedAndWritesNothing) {
    const std::string id(kEmptyId);
    std::string upper = id;
    // Uppercase digits are refused too, so one snapshot cannot have two spellings of its file
    // name.
    upper[0] = 'A';
    // The last two values are exactly 64 characters long, 6 + 58 and 63 + 1, so a check of the
    // length alone would let them through. The ones before them include an id one digit too short
    // and one a digit too long.
    for (const std::string& bad : {std::string("../../escaped"), std::string(), id.substr(1), id + "0", upper,
                                   "../../" + id.substr(6), id.substr(0, 63) + "/"}) {
        ProjectDirs dirs;
        InputSnapshot snapshot;
        snapshot.snapshot_id = bad;
        // The extra level keeps a misplaced file in view: from "nested/manifests", the path
        // "../../escaped" would end up in the store directory, still below the base that is listed
        // afterwards.
        const auto written = write_snapshot_manifest(snapshot, dirs.store() / "nested");
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error().code, 1) << bad;
        EXPECT_EQ(written.error().kind, Zarn::Result::ErrorKind::InvalidArgument) << bad;
        EXPECT_EQ(written.error().message, "write_snapshot_manifest: snapshot_id: not 64 lowercase hexadecimal digits");
        // The base still holds the project alone, so the refusal comes before any directory is
        // made.
        EXPECT_EQ(ZarnTest::list_names(dirs.base()), std::vector<std::string>{"project"}) << bad;
    }
}

}  // namespace
