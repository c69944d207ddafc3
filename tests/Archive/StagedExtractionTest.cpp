// Staged extraction, the stage layout, publication, discard and the stale-stage sweep.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "Archive/Stage.hpp"
#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/Forked.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::Bytes;
using ZarnTest::fails_with;
using ZarnTest::TarBuilder;

// Yields bare names in directory order, which is unspecified, so a caller comparing more than one
// name has to sort them. The parent must already exist, because directory_iterator throws on a
// missing path. Entries without the prefix, such as a published "dest", are skipped.
std::vector<std::string> stages_in(const fs::path& parent) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".zarn-stage-")) names.push_back(name);
    }
    return names;
}

std::string text_of(const fs::path& path) { return ZarnTest::to_string(ZarnTest::read_file(path)); }

// The source is a local that ends with this call, so callers work with the returned tree after the
// archive reader's input is gone. An extraction error is handed back unchanged, which lets a test
// call value() or inspect the failure.
Zarn::Result::Result<StagedTree> extract_bytes(const Bytes& archive, const fs::path& parent,
                                               const StagedExtractionOptions& options = {}) {
    SpanByteSource source(archive);
    return extract_staged(source, parent, options);
}

// The umask is process-wide and takes part in the mode of new files, so it is pinned to 022 for
// the exact 755 and 644 checks and put back afterwards. dir_ must stay declared before parent_,
// whose initializer uses it. Nothing here creates "P": extraction has to make a missing parent
// itself.
class ArchiveStaged : public ::testing::Test {
  protected:
    void SetUp() override { previous_umask_ = ::umask(022); }
    void TearDown() override { ::umask(previous_umask_); }

    Zarn::FileSystem::TempDir dir_{"archive_staged_"};
    fs::path parent_ = dir_ / "P";
    mode_t previous_umask_ = 0;
};

TEST_F(ArchiveStaged, ExtractsIntoAMarkedStageWithItsInventory) {
    const std::string content = "the content of c\n";
    const Bytes archive = TarBuilder().file("a/b/c.txt", content).finish();
    // The two clock readings bracket the stage's creation. All three times are compared in whole
    // seconds, so a marker written within the same second as either reading still passes.
    const auto before = std::chrono::system_clock::now();
    auto tree = extract_bytes(archive, parent_).value();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(tree.entries(), 1U);
    EXPECT_EQ(tree.bytes(), content.size());

    const auto stages = stages_in(parent_);
    ASSERT_EQ(stages.size(), 1U);
    EXPECT_EQ(stages[0], tree.staging_id());
    // A stage is named by the prefix, the process id and then a number. Only the fixed part can be
    // checked here, because the number depends on how many stages this process has already
    // allocated.
    EXPECT_TRUE(stages[0].starts_with(".zarn-stage-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(tree.staging_root(), parent_ / stages[0]);
    EXPECT_EQ(tree.tree_path(), parent_ / stages[0] / "tree");
    // The stage directory itself is 0700, so other users cannot look into a tree that is not yet
    // published.
    EXPECT_EQ(fs::status(tree.staging_root()).permissions(), fs::perms::owner_all);

    const std::string marker = text_of(tree.staging_root() / ".zarn-stage.marker");
    // The head stops right after "created=", so head.size() is the offset of the timestamp digits.
    // stoll then reads up to the final line feed.
    const std::string head = fmt::format("ZARN_STAGE_MARKER_V1\npid={}\nuid={}\ncreated=", ::getpid(), ::geteuid());
    ASSERT_TRUE(marker.starts_with(head)) << marker;
    ASSERT_TRUE(marker.ends_with("\n"));
    const std::int64_t created = std::stoll(marker.substr(head.size()));
    EXPECT_GE(created, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(created, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

    // An inventory line holds kind, size, octal mode and path, here "F 17 644 a/b/c.txt". The
    // directories a and a/b get no line, because the archive has no entries for them; that is also
    // why entries() is 1.
    EXPECT_EQ(text_of(tree.staging_root() / "inventory.txt"),
              fmt::format("ZARN_ARCHIVE_INVENTORY_V1\nF {} 644 a/b/c.txt\n", content.size()));
    EXPECT_EQ(text_of(tree.tree_path() / "a" / "b" / "c.txt"), content);
    ASSERT_EQ(tree.inventory().size(), 1U);
    EXPECT_EQ(tree.inventory()[0].path, "a/b/c.txt");
}

// Publishing renames the inner tree to parent/dest and takes the rest of the stage away, so no
// marker or inventory reaches the destination. From then on the handle is spent: it can neither
// publish again nor discard what is now the caller's directory.
TEST_F(ArchiveStaged, PublishMovesTheTreeOnce) {
    auto tree = extract_bytes(TarBuilder().file("a/b/c.txt", "abc").finish(), parent_).value();
    const auto published = tree.publish("dest").value();
    EXPECT_EQ(published.status, PublishDurability::Durable);
    EXPECT_EQ(published.published_path, parent_ / "dest");
    EXPECT_TRUE(published.warning.empty());
    EXPECT_EQ(published.entries, 1U);
    EXPECT_EQ(published.bytes, 3U);
    EXPECT_EQ(text_of(parent_ / "dest" / "a" / "b" / "c.txt"), "abc");
    EXPECT_TRUE(stages_in(parent_).empty());
    EXPECT_TRUE(tree.published());

    // "other" is a free name, so the refusal can only come from the state of the handle and not
    // from a collision.
    EXPECT_TRUE(fails_with(tree.publish("other"), Code::InvalidState,
                           "Archive::StagedTree::publish: invalid or already published tree"));
    EXPECT_TRUE(
        fails_with(tree.discard(), Code::InvalidState, "Archive::StagedTree::discard: tree is already published"));
    EXPECT_EQ(text_of(parent_ / "dest" / "a" / "b" / "c.txt"), "abc");
}

// A refused publish must leave both sides alone: the existing destination keeps its content and
// the staged tree stays whole. The same handle is then tried with each bad name and finally
// published, which shows that a refusal does not use it up.
TEST_F(ArchiveStaged, PublishNeverReplacesAndRefusesUnsafeNames) {
    auto tree = extract_bytes(TarBuilder().file("f", "new").finish(), parent_).value();
    fs::create_directories(parent_ / "dest");
    ZarnTest::write_file(parent_ / "dest" / "old", "old");
    EXPECT_TRUE(
        fails_with(tree.publish("dest"), Code::AlreadyExists, "Archive::StagedTree::publish 'dest': File exists"));
    EXPECT_EQ(text_of(parent_ / "dest" / "old"), "old");
    EXPECT_FALSE(fs::exists(parent_ / "dest" / "f"));
    EXPECT_EQ(text_of(tree.tree_path() / "f"), "new");

    const std::string message = "Archive::StagedTree::publish: new_child_name must be a safe immediate directory name";
    // The names cover empty, the two dot entries, both kinds of slash, an embedded NUL and excess
    // length. The NUL case passes its length of 3, as the string would otherwise end at "a". 256
    // characters is one over the longest accepted name, which is used below.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("a\\b"), std::string("a\0b", 3), std::string(256, 'n')}) {
        EXPECT_TRUE(fails_with(tree.publish(name), Code::InvalidArgument, message)) << name;
    }
    EXPECT_FALSE(tree.published());
    const std::string longest(255, 'n');
    EXPECT_TRUE(tree.publish(longest));
    EXPECT_EQ(text_of(parent_ / longest / "f"), "new");
}

// In each block the guard is declared after the tree or in an inner scope, so the fault is lifted
// before the tree is destroyed. Otherwise an armed cleanup fault could also hit the destructor's
// own removal of the stage.
TEST_F(ArchiveStaged, PublishFaultPoints) {
    {
        auto tree = extract_bytes(TarBuilder().file("f", "x").finish(), parent_).value();
        ArchiveFaultGuard fault(FaultPoint::PublishParentFsyncFailure);
        // The rename has already happened when the parent fsync fails, so the call succeeds and
        // reports the doubt through status and warning. Returning an error would suggest that
        // nothing was published, although "fsync" is already in place.
        const auto published = tree.publish("fsync").value();
        EXPECT_EQ(published.status, PublishDurability::DurabilityUnknown);
        EXPECT_EQ(published.warning,
                  "parent directory fsync failed after atomic rename (Input/output error): publication durability is "
                  "unknown; inspect destination rather than assuming rollback");
        EXPECT_EQ(text_of(parent_ / "fsync" / "f"), "x");
        EXPECT_TRUE(stages_in(parent_).empty());
    }
    {
        auto tree = extract_bytes(TarBuilder().file("f", "x").finish(), parent_).value();
        ArchiveFaultGuard fault(FaultPoint::PublishRenameUnsupported);
        // Without an atomic no-replace rename the call gives up and does not fall back to a check
        // followed by a plain rename, which could overwrite a directory created in between. The
        // destination must not exist afterwards.
        const auto refused = tree.publish("rename");
        EXPECT_TRUE(
            fails_with(refused, Code::Unsupported,
                       "Archive::StagedTree::publish: atomic no-replace rename is unsupported on this filesystem"));
        EXPECT_EQ(refused.error().system_error, std::error_code(ENOSYS, std::generic_category()));
        EXPECT_FALSE(fs::exists(parent_ / "rename"));
    }
    {
        auto tree = extract_bytes(TarBuilder().file("f", "x").finish(), parent_).value();
        // Copied into a string, because the id is still needed after the discard has emptied the
        // handle.
        const std::string id(tree.staging_id());
        {
            ArchiveFaultGuard fault(FaultPoint::StageCleanupFailure);
            // A failed discard keeps the handle valid and the stage on disk, so the caller can try
            // again. The outer error carries the id needed for that, and its cause holds the
            // underlying failure.
            const auto refused = tree.discard();
            EXPECT_TRUE(fails_with(refused, Code::IoError, "retryable staging_id=" + id));
            ASSERT_NE(refused.error().cause, nullptr);
            EXPECT_EQ(refused.error().cause->message, "Archive: injected staging cleanup failure");
            EXPECT_TRUE(tree.valid());
            EXPECT_TRUE(fs::exists(parent_ / id));
        }
        // The inner scope has ended and the fault with it, so the same handle now succeeds.
        EXPECT_TRUE(tree.discard());
        EXPECT_FALSE(tree.valid());
        EXPECT_FALSE(fs::exists(parent_ / id));
        EXPECT_TRUE(tree.discard());  // discarding twice is fine
    }
}

// The armed fault is the one that gives DurabilityUnknown in PublishFaultPoints. Here the status
// is NotRequested with no warning, so a caller can tell a skipped sync from a failed one. Marker,
// inventory and rename work as before; only the syncing is left out.
TEST_F(ArchiveStaged, WithoutDurabilityNothingIsSyncedAndThePublicationSaysSo) {
    StagedExtractionOptions options;
    options.durable = false;
    auto tree = extract_bytes(TarBuilder().file("a/b/c.txt", "abc").finish(), parent_, options).value();
    EXPECT_EQ(text_of(tree.staging_root() / "inventory.txt"), "ZARN_ARCHIVE_INVENTORY_V1\nF 3 644 a/b/c.txt\n");
    // A failing parent fsync cannot show: there is none.
    ArchiveFaultGuard fault(FaultPoint::PublishParentFsyncFailure);
    const auto published = tree.publish("dest").value();
    EXPECT_EQ(published.status, PublishDurability::NotRequested);
    EXPECT_TRUE(published.warning.empty());
    EXPECT_EQ(text_of(parent_ / "dest" / "a" / "b" / "c.txt"), "abc");
    EXPECT_TRUE(stages_in(parent_).empty());
}

// The durability pass belongs to the extraction: if it fails, the caller gets no tree, even though
// the archive itself is well formed, and the stage is removed. The system error stays available as
// EIO next to the message.
TEST_F(ArchiveStaged, FailedDurabilityPassFailsTheExtraction) {
    const Bytes archive = TarBuilder().file("a/b/c.txt", "abc").file("d", "d").finish();
    ArchiveFaultGuard fault(FaultPoint::StageSyncFailure);
    const auto failed = extract_bytes(archive, parent_);
    EXPECT_TRUE(fails_with(failed, Code::IoError, "Archive: fsync staged regular file: Input/output error"));
    EXPECT_EQ(failed.error().system_error, std::error_code(EIO, std::generic_category()));
    EXPECT_TRUE(stages_in(parent_).empty());

    // Without durability there is no such pass to fail.
    StagedExtractionOptions options;
    options.durable = false;
    // The guard is still armed, so success shows that the pass is skipped and not merely that its
    // failure is ignored by chance.
    auto tree = extract_bytes(archive, parent_, options).value();
    EXPECT_EQ(text_of(tree.tree_path() / "a" / "b" / "c.txt"), "abc");
}

// When syncfs is not available, the extraction must fall back to syncing the files one at a time
// and still end as Durable, not fail or weaken its promise. The archive names "a/" explicitly, so
// the inventory has a D line for a, without the slash, but none for the implied a/b.
TEST_F(ArchiveStaged, FlushesFileByFileWhereSyncfsFallsShort) {
    ArchiveFaultGuard fault(FaultPoint::StageSyncfsUnsupported);
    auto tree =
        extract_bytes(TarBuilder().directory("a/").file("a/b/c.txt", "abc").file("d", "d").finish(), parent_).value();
    EXPECT_EQ(text_of(tree.staging_root() / "inventory.txt"),
              "ZARN_ARCHIVE_INVENTORY_V1\nD 0 755 a\nF 3 644 a/b/c.txt\nF 1 644 d\n");
    EXPECT_EQ(tree.publish("dest").value().status, PublishDurability::Durable);
    EXPECT_EQ(text_of(parent_ / "dest" / "a" / "b" / "c.txt"), "abc");
}

TEST_F(ArchiveStaged, FailedExtractionLeavesNoStage) {
    // Two good files come before the refused link, so the failure does not fall on the first
    // entry.
    const Bytes archive = TarBuilder().file("one", "1").file("two", "2").symlink("link", "/etc").finish();
    EXPECT_TRUE(fails_with(extract_bytes(archive, parent_), Code::PolicyViolation,
                           "Archive::Reader: links are not allowed ('link')"));
    EXPECT_TRUE(stages_in(parent_).empty());

    // Refused before the first entry, too.
    EXPECT_FALSE(extract_bytes(ZarnTest::to_bytes(std::string(2048, 'z')), parent_));
    EXPECT_TRUE(stages_in(parent_).empty());

    std::string staging_id;
    {
        // With cleanup failing as well, two errors have to be reported. The message describes the
        // cleanup and names the leftover stage, the original refusal becomes the cause, and the
        // code stays that of the original, so callers that branch on it still see PolicyViolation.
        // The surviving stage also shows that one existed when the link was refused.
        ArchiveFaultGuard fault(FaultPoint::StageCleanupFailure);
        const auto failed = extract_bytes(archive, parent_);
        ASSERT_FALSE(failed);
        const auto stages = stages_in(parent_);
        ASSERT_EQ(stages.size(), 1U);
        staging_id = stages[0];
        EXPECT_EQ(failed.error().message, "staging cleanup also failed (retryable staging_id=" + staging_id +
                                              "): Archive: injected staging cleanup failure");
        ASSERT_NE(failed.error().cause, nullptr);
        EXPECT_EQ(failed.error().cause->message, "Archive::Reader: links are not allowed ('link')");
        EXPECT_EQ(failed.error().code, static_cast<int>(Code::PolicyViolation));
    }
    // The leftover is no longer in use, so the sweep may take it.
    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value(), 1U);
    EXPECT_TRUE(stages_in(parent_).empty());
}

TEST_F(ArchiveStaged, HandleLifetime) {
    {
        // The tree is neither published nor discarded, so its destructor has to remove the stage
        // at the end of the block.
        auto dropped = extract_bytes(TarBuilder().file("f", "x").finish(), parent_).value();
        EXPECT_EQ(stages_in(parent_).size(), 1U);
    }
    EXPECT_TRUE(stages_in(parent_).empty());

    auto first = extract_bytes(TarBuilder().file("f", "1").finish(), parent_).value();
    auto second = extract_bytes(TarBuilder().file("f", "2").finish(), parent_).value();
    const std::string first_id(first.staging_id());
    const std::string second_id(second.staging_id());
    // Move assignment must first remove the stage that the target already owns; otherwise nothing
    // would refer to it any more and it would stay on disk. Only the second stage may be left, now
    // owned by first.
    first = std::move(second);
    EXPECT_EQ(stages_in(parent_), std::vector<std::string>{second_id});
    EXPECT_EQ(first.staging_id(), second_id);

    // A planted link to an outside directory is unlinked, never followed.
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    ZarnTest::write_file(outside / "keep", "keep");
    fs::create_directory_symlink(outside, first.tree_path() / "escape");
    { StagedTree dropped = std::move(first); }
    EXPECT_TRUE(stages_in(parent_).empty());
    EXPECT_EQ(text_of(outside / "keep"), "keep");

    auto tree = extract_bytes(TarBuilder().file("f", "x").finish(), parent_).value();
    // A moved-from handle reads as empty in all its accessors and refuses to publish, but discard
    // still succeeds, as it does on a tree already discarded. The stage itself now belongs to
    // taken.
    StagedTree taken = std::move(tree);
    EXPECT_FALSE(tree.valid());
    EXPECT_FALSE(tree.published());
    EXPECT_EQ(tree.entries(), 0U);
    EXPECT_EQ(tree.bytes(), 0U);
    EXPECT_TRUE(tree.staging_id().empty());
    EXPECT_TRUE(tree.staging_root().empty());
    EXPECT_TRUE(tree.tree_path().empty());
    EXPECT_TRUE(tree.inventory().empty());
    EXPECT_TRUE(fails_with(tree.publish("x"), Code::InvalidState,
                           "Archive::StagedTree::publish: invalid or already published tree"));
    EXPECT_TRUE(tree.discard());
    EXPECT_TRUE(taken.valid());
}

// A stage as a crashed process leaves it: marker text as given (none when nullopt).
fs::path plant_stage(const fs::path& parent, std::string_view name, const std::optional<std::string>& marker) {
    const fs::path stage = parent / name;
    fs::create_directories(stage / "tree");
    // Puts a file into the tree, so the sweep has to remove a filled directory and not just an
    // empty one.
    ZarnTest::write_file(stage / "tree" / "file", "data");
    if (marker) ZarnTest::write_file(stage / ".zarn-stage.marker", *marker, 0600);
    return stage;
}

// The timestamp is passed as text so that tests can write malformed values. The uid is that of the
// running user, while pid=1 names a process that exists on any running Linux system. Stages with
// this marker are still swept, so a live pid in the marker does not protect a stage.
std::string marker_with(std::string_view created) {
    return fmt::format("ZARN_STAGE_MARKER_V1\npid=1\nuid={}\ncreated={}\n", ::geteuid(), created);
}

// Three stages qualify and must go; each of the others breaks a single condition and must stay.
// The sweep deletes recursively, so whatever it cannot positively identify as a stale stage of
// this user has to be left alone.
TEST_F(ArchiveStaged, CleanupRemovesOnlyWellFormedOwnedStaleStages) {
    fs::create_directories(parent_);
    // An hour ahead leaves the timestamp in the future for the whole test. Minus 3600 it gives the
    // time at which the test began, which the age check below uses.
    const auto future = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                            .count();
    plant_stage(parent_, ".zarn-stage-1-0", marker_with("1"));
    // A negative timestamp is well formed: -5 is five seconds before the epoch and so simply very
    // old.
    plant_stage(parent_, ".zarn-stage-1-1", marker_with("-5"));
    // The pid and uid lines are absent too, so the version line and a created value are enough for
    // the sweep.
    plant_stage(parent_, ".zarn-stage-1-2", "ZARN_STAGE_MARKER_V1\ncreated=7");  // no final line feed
    const std::vector<std::string> kept = {".zarn-stage-1-10", ".zarn-stage-1-11", ".zarn-stage-1-12",
                                           ".zarn-stage-1-13", ".zarn-stage-1-14", ".zarn-stage-1-15",
                                           ".zarn-stage-1-16", ".zarn-stage-1-17", ".zarn-stage-1-18",
                                           ".zarn-stage-1-19", "not-a-stage"};
    plant_stage(parent_, kept[0], std::nullopt);
    plant_stage(parent_, kept[1], "ZARN_STAGE_MARKER_V1");  // 20 bytes
    plant_stage(parent_, kept[2], "ZARN_STAGE_MARKER_V2\npid=1\nuid=0\ncreated=1\n");
    // The number must fill the whole rest of its line: a trailing space, a carriage return, an
    // empty value or a lone minus sign makes the marker malformed.
    plant_stage(parent_, kept[3], marker_with("1 "));
    plant_stage(parent_, kept[4], marker_with("1\r"));
    plant_stage(parent_, kept[5], marker_with(std::to_string(future)));
    plant_stage(parent_, kept[6], marker_with(""));
    plant_stage(parent_, kept[7], marker_with("-"));
    // The link leads to text that would qualify as a marker, so the stage is kept only because its
    // marker is a symlink and not a regular file in the stage.
    const fs::path linked = plant_stage(parent_, kept[8], std::nullopt);
    ZarnTest::write_file(dir_ / "real-marker", marker_with("1"));
    fs::create_symlink(dir_ / "real-marker", linked / ".zarn-stage.marker");
    plant_stage(parent_, kept[9], "ZARN_STAGE_MARKER_V1\npid=1\nuid=0\n");  // no created value
    // The marker is valid and old, but the directory name lacks the prefix, and both are required.
    plant_stage(parent_, kept[10], marker_with("1"));

    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value(), 3U);
    std::vector<std::string> left = stages_in(parent_);
    // Directory order is unspecified. The numbers 10 to 19 all have two digits, so sorting as text
    // gives the order of the kept list. Its last name is left out of the comparison, because
    // stages_in filters it, and is checked separately.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>(kept.begin(), kept.end() - 1));
    EXPECT_TRUE(fs::exists(parent_ / "not-a-stage"));

    // Age counts: a marker of now is not older than an hour.
    plant_stage(parent_, ".zarn-stage-1-3", marker_with(std::to_string(future - 3600)));
    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::hours(1)).value(), 0U);
    // A parent that cannot be opened is an error and not a sweep that found nothing, so a mistyped
    // path does not pass as 0 removed.
    EXPECT_TRUE(fails_with(cleanup_stale_staging(dir_ / "missing", std::chrono::seconds(0)), Code::IoError,
                           "Archive::cleanup_stale_staging: open parent: No such file or directory"));
}

// Ownership of the directory and of the marker are separate conditions, so each stage gives away
// just one of the two. The test runs as root, who could delete both, so they survive because of
// the ownership check and not through lack of permission.
TEST_F(ArchiveStaged, CleanupLeavesStagesOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a stage away";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    fs::create_directories(parent_);
    const fs::path foreign_dir = plant_stage(parent_, ".zarn-stage-1-0", marker_with("1"));
    ASSERT_EQ(::chown(foreign_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path foreign_marker = plant_stage(parent_, ".zarn-stage-1-1", marker_with("1"));
    ASSERT_EQ(::chown((foreign_marker / ".zarn-stage.marker").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value(), 0U);
    EXPECT_EQ(stages_in(parent_).size(), 2U);
}

// The sweep runs inside the progress callback, while the stage is being filled, and once more on
// the finished tree. The limit of zero would make the stage old enough, so only its being in use
// can protect it, and that must last until it is published.
TEST_F(ArchiveStaged, CleanupNeverTakesAStageInUse) {
    TarBuilder builder;
    for (int i = 0; i < 5; ++i) builder.file(fmt::format("d/f{}", i), std::string(100, 'a' + i));
    StagedExtractionOptions options;
    std::vector<std::uint64_t> swept;
    options.progress = [&](const ExtractionProgress&) {
        swept.push_back(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value());
    };
    // The clock is never advanced, so throttling holds back the reports between the first entry
    // and the final one. This fixes the number of sweeps at two.
    Zarn::Time::ManualClock clock;
    options.clock = &clock;
    auto tree = extract_bytes(builder.finish(), parent_, options).value();
    EXPECT_EQ(swept, (std::vector<std::uint64_t>{0, 0}));  // the first entry and the final report
    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value(), 0U);
    ASSERT_TRUE(tree.publish("dest"));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(text_of(parent_ / "dest" / "d" / fmt::format("f{}", i)), std::string(100, 'a' + i));
}

// Each attempt takes the next number, whether or not that name is free. If the first stage got 5,
// the names 6 to 133 are occupied, the second call uses up its 128 attempts on them and fails, and
// the third gets 134. A failed call therefore does not reset the counter.
TEST_F(ArchiveStaged, StageNamesAreExhaustedAfter128Collisions) {
    auto first = Detail::allocate_stage(parent_).value();
    const std::string prefix = fmt::format(".zarn-stage-{}-", ::getpid());
    ASSERT_TRUE(first.staging_id.starts_with(prefix));
    const std::uint64_t number = std::stoull(first.staging_id.substr(prefix.size()));
    for (std::uint64_t i = 1; i <= 128; ++i) fs::create_directory(parent_ / fmt::format("{}{}", prefix, number + i));
    EXPECT_TRUE(fails_with(Detail::allocate_stage(parent_), Code::InvalidState,
                           "Archive: exhausted attempts to create exclusive staging dir"));
    const auto next = Detail::allocate_stage(parent_).value();
    EXPECT_EQ(next.staging_id, fmt::format("{}{}", prefix, number + 129));
}

// Eight threads allocate four stages each. The set drops duplicates and failed allocations are not
// inserted, so a size of 32 proves both that all calls succeeded and that no name was given twice.
TEST_F(ArchiveStaged, ConcurrentAllocationsGetDistinctNames) {
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                // Allocated before the lock is taken, so the threads really compete; the mutex
                // guards only the set.
                auto stage = Detail::allocate_stage(parent_);
                std::lock_guard lock(mutex);
                if (stage) names.insert(stage->staging_id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(names.size(), 32U);
}

TEST_F(ArchiveStaged, InventoryLimitAndEmptyArchives) {
    StagedExtractionOptions options;
    options.limits.max_entries = 0;
    options.limits.allow_zero_entries = true;
    // The inventory of an empty archive is just its version line, 25 characters and a line feed,
    // so 26 bytes fit exactly and the 25 used below are one too few.
    options.limits.max_metadata_bytes = 26;
    std::vector<ExtractionProgress> reports;
    options.progress = [&](const ExtractionProgress& report) { reports.push_back(report); };
    auto tree = extract_bytes(TarBuilder().finish(), parent_, options).value();
    EXPECT_EQ(text_of(tree.staging_root() / "inventory.txt"), "ZARN_ARCHIVE_INVENTORY_V1\n");
    EXPECT_EQ(tree.entries(), 0U);
    EXPECT_EQ(tree.bytes(), 0U);
    // There is no entry to report, but the final report still comes, with zero entries and an
    // empty path.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].entries, 0U);
    EXPECT_TRUE(reports[0].path.empty());
    // Removed now so that the last check, which expects no stage at all, sees only what the
    // refused extraction leaves.
    ASSERT_TRUE(tree.discard());

    options.limits.max_metadata_bytes = 25;
    EXPECT_TRUE(fails_with(extract_bytes(TarBuilder().finish(), parent_, options), Code::LimitExceeded,
                           "Archive: completion inventory exceeds metadata limit"));
    EXPECT_TRUE(stages_in(parent_).empty());
}

TEST_F(ArchiveStaged, DirectoryAfterItsChildrenAndExecutableModes) {
    // The files create "a" before its own entry arrives, so that entry must accept the existing
    // directory. Modes are reduced to two values: 0755 stays 755 for the executable, while 0640
    // becomes 644. The inventory keeps archive order, with the directory last.
    const Bytes archive = TarBuilder().file("a/run", "#!", 0755).file("a/data", "d", 0640).directory("a/").finish();
    auto kept = extract_bytes(archive, parent_).value();
    EXPECT_EQ(text_of(kept.staging_root() / "inventory.txt"),
              "ZARN_ARCHIVE_INVENTORY_V1\nF 2 755 a/run\nF 1 644 a/data\nD 0 755 a\n");
    EXPECT_EQ(fs::status(kept.tree_path() / "a" / "run").permissions(), static_cast<fs::perms>(0755));

    StagedExtractionOptions options;
    // Without preserve_exec the file is written as 644 and listed so, but the entry's executable
    // flag still tells what the archive said.
    options.preserve_exec = false;
    auto plain = extract_bytes(archive, parent_, options).value();
    EXPECT_EQ(text_of(plain.staging_root() / "inventory.txt"),
              "ZARN_ARCHIVE_INVENTORY_V1\nF 2 644 a/run\nF 1 644 a/data\nD 0 755 a\n");
    EXPECT_EQ(fs::status(plain.tree_path() / "a" / "run").permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(plain.inventory()[0].mode, 0644U);
    EXPECT_TRUE(plain.inventory()[0].executable);
}

// The link points to a usable directory, so following it would have worked. The parent itself must
// not be a link, and the empty target shows that nothing was created through it before the
// refusal.
TEST_F(ArchiveStaged, ParentThatIsASymlinkIsRefused) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    EXPECT_TRUE(fails_with(extract_bytes(TarBuilder().file("f", "x").finish(), dir_ / "link"), Code::IoError,
                           "Archive: open parent directory: Too many levels of symbolic links"));
    EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

// The expected order follows falling path length: 5, 4 and 3 characters, then 1 and 1. A
// directory's path is longer than that of its parent, so each one comes before the directory
// containing it. "a" and "d" are unrelated, so their order is left open and they are compared as a
// set.
TEST(ArchiveStage, DirectoriesAreFsyncedDeepestFirst) {
    const auto order = Zarn::Archive::Detail::bottom_up_order({"a", "a/b", "a/b/c", "a/bb", "d"});
    ASSERT_EQ(order.size(), 5U);
    EXPECT_EQ(order[0], "a/b/c");
    EXPECT_EQ(order[1], "a/bb");
    EXPECT_EQ(order[2], "a/b");
    EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()), (std::set<std::string>{"a", "d"}));
    EXPECT_TRUE(Zarn::Archive::Detail::bottom_up_order({}).empty());
}

TEST_F(ArchiveStaged, ProgressIsThrottledAndSurvivesAThrowingCallback) {
    TarBuilder builder;
    for (int i = 0; i < 4; ++i) builder.file(fmt::format("f{}", i), "12345");
    Zarn::Time::ManualClock clock;
    StagedExtractionOptions options;
    options.clock = &clock;
    std::vector<ExtractionProgress> reports;
    // The report is stored before the throw, so it is counted even though the callback fails. An
    // observer's exception must neither end the extraction nor stop the later report.
    options.progress = [&](const ExtractionProgress& report) {
        reports.push_back(report);
        throw std::runtime_error("observer failed");
    };
    auto tree = extract_bytes(builder.finish(), parent_, options).value();
    EXPECT_EQ(tree.entries(), 4U);
    // The clock stands still, so only the first entry (1 file, 5 bytes) and the final total (4
    // files, 20 bytes) are reported. The final one has an empty path, as it belongs to no single
    // entry.
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[0].entries, 1U);
    EXPECT_EQ(reports[0].bytes, 5U);
    EXPECT_EQ(reports[0].path, "f0");
    EXPECT_EQ(reports[1].entries, 4U);
    EXPECT_EQ(reports[1].bytes, 20U);
    EXPECT_EQ(reports[1].path, "");
}

// A source that can be read twice is checked to the end before extraction begins, so no file is
// reported as completed. A stream meets the header of "b" only after "a" has been written, and its
// stage must then be removed.
TEST_F(ArchiveStaged, DeclaredSizesOverALimitAreRefusedBeforeAnythingIsWritten) {
    // "a" fits every limit; the header of "b" declares a size over the per-file or the total limit.
    const Bytes archive = TarBuilder().file("a", "12345678").file("b", "123456789").finish();
    const fs::path archive_file = dir_ / "archive.tar";
    ZarnTest::write_file(archive_file, archive);
    // Reads the bytes but has no position, so it can be read only once, as it streams.
    struct StreamOnly final : ByteSource {
        explicit StreamOnly(const Bytes& bytes) : inner(bytes) {}
        Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner.read(out); }
        SpanByteSource inner;
    };
    enum class Source { File, Memory, Stream };
    // files_written is compared with the number of progress reports. That works because the clock
    // is still and a failed extraction sends no final report, so the count is 0 or 1.
    struct Case {
        std::uint64_t max_file_bytes;
        std::uint64_t max_total_bytes;
        Source source;
        std::size_t files_written;
    };
    // Each case makes one limit bite and keeps the other out of the way. With 8 per file, "a" just
    // fits and the 9 bytes of "b" do not; with 12 in total, "a" leaves room for 4 but the sum
    // would be 17.
    for (const Case& test : {Case{8, 100, Source::File, 0}, Case{100, 12, Source::File, 0},
                             Case{8, 100, Source::Memory, 0}, Case{100, 12, Source::Memory, 0},
                             // Only a source that cannot be read twice still writes what precedes the header.
                             Case{8, 100, Source::Stream, 1}, Case{100, 12, Source::Stream, 1}}) {
        SCOPED_TRACE(fmt::format("max_file {} max_total {} source {}", test.max_file_bytes, test.max_total_bytes,
                                 static_cast<int>(test.source)));
        Zarn::Time::ManualClock clock;  // still, so that only the first completed entry is reported
        StagedExtractionOptions options;
        options.clock = &clock;
        options.limits.max_file_bytes = test.max_file_bytes;
        options.limits.max_total_bytes = test.max_total_bytes;
        std::vector<ExtractionProgress> written;
        options.progress = [&](const ExtractionProgress& report) { written.push_back(report); };
        // Built anew for each case, since reading moves a source forward.
        SpanByteSource memory(archive);
        StreamOnly stream(archive);
        const auto extracted = test.source == Source::File     ? extract_staged(archive_file, parent_, options)
                               : test.source == Source::Memory ? extract_staged(memory, parent_, options)
                                                               : extract_staged(stream, parent_, options);
        EXPECT_TRUE(fails_with(extracted, Code::LimitExceeded, "Archive::Reader: declared entry size exceeds policy"));
        EXPECT_EQ(written.size(), test.files_written);
        EXPECT_TRUE(stages_in(parent_).empty());
    }
}

// Both limits are met exactly and are inclusive: the largest file has 8 bytes and the sum is 8 + 4
// + 0 = 12. The four entries include the directory and the empty file.
TEST_F(ArchiveStaged, AnArchiveWithinTheLimitsIsStillExtractedWhole) {
    const Bytes archive = TarBuilder().directory("d/").file("d/a", "12345678").file("b", "1234").file("c", "").finish();
    const fs::path archive_file = dir_ / "archive.tar";
    ZarnTest::write_file(archive_file, archive);
    StagedExtractionOptions options;
    options.limits.max_file_bytes = 8;
    options.limits.max_total_bytes = 12;
    auto tree = extract_staged(archive_file, parent_, options).value();
    EXPECT_EQ(tree.entries(), 4U);
    EXPECT_EQ(tree.bytes(), 12U);
    EXPECT_EQ(text_of(tree.tree_path() / "d" / "a"), "12345678");
    EXPECT_EQ(text_of(tree.tree_path() / "b"), "1234");
}

TEST_F(ArchiveStaged, SourceFailingMidEntryRemovesTheStage) {
    struct FailingSource final : ByteSource {
        Bytes head;
        std::size_t offset = 0;
        Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t> out) override {
            // Once the head is used up, the read returns an error and not a count of zero, so the
            // reader sees a failing source and not a truncated archive.
            if (offset >= head.size())
                return Zarn::Result::failure(make_archive_error(Code::IoError, "test source: gone"));
            const std::size_t n = std::min(out.size(), head.size() - offset);
            std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
            offset += n;
            return n;
        }
    };
    FailingSource source;
    source.head = TarBuilder().file("big", std::string(8192, 'b')).unterminated();
    // Cuts the archive inside the file's data: 2048 bytes hold the 512-byte header and 1536 of the
    // 8192 content bytes.
    source.head.resize(2048);
    StagedExtractionOptions options;
    options.limits.io_chunk_bytes = 512;
    EXPECT_TRUE(fails_with(extract_staged(source, parent_, options), Code::IoError, "test source: gone"));
    EXPECT_TRUE(stages_in(parent_).empty());
}

TEST_F(ArchiveStaged, NoSpaceOnASmallFileSystem) {
    const fs::path mount_point = dir_ / "small";
    fs::create_directories(mount_point);
    // The child process gets its own mounts, so the test process and the rest of the system never
    // see the small file system. 77 is returned when the setup is not permitted; the parent turns
    // it into a skip, as a skip raised in the child would not reach the parent's result.
    const auto outcome = ZarnTest::run_forked([&] {
        // A private mount namespace: the tmpfs vanishes with this child whatever happens.
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        // A new mount namespace can still share mount events with the old one. Making all mounts
        // private must come before the tmpfs mount, or that mount could spread to the parent
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        // A 1 MiB file cannot fit into 256 KiB, so writing fails partway through its data.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
        const Bytes archive = TarBuilder().file("big", std::string(1 << 20, 'b')).finish();
        SpanByteSource source(archive);
        const auto extracted = extract_staged(source, mount_point / "P", StagedExtractionOptions{});
        FORKED_CHECK(!extracted);
        FORKED_CHECK(extracted.error().code == static_cast<int>(Code::NoSpace));
        // The stage must be removable even with the file system full.
        FORKED_CHECK(stages_in(mount_point / "P").empty());
        return 0;
    });
    if (outcome.exit_code == 77) GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
