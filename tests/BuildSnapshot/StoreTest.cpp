// Tests of the snapshot store: private blob stages, sealed tree publication and its repairs, and
// sealed generated artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Snapshot/Store.hpp"
#include "Zarn/System/SystemError.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;

// One day before 1970. A check against this value cannot be met by a file's own current timestamp
// or by a time left at zero, and it needs signed seconds all the way through.
constexpr std::int64_t kEpoch = -86400;

// A snapshot whose files went through blob storage, as a materialising capture leaves it.
class StagedSnapshot {
  public:
    // Blob staging and publication must use the same root, because publication copies from the
    // stored blob paths. The epoch goes into the snapshot as well as into each store_blob call.
    explicit StagedSnapshot(const fs::path& store) : staging_(std::in_place, store) {
        options_.store_root = store;
        snapshot_.reproducibility_epoch = kEpoch;
    }

    // Digest, size and stored path come from the blob, while the mode is recorded as given and not
    // read from the source. Call it before publish(), which empties staging_. A failed ASSERT
    // leaves just this method, not the calling test.
    void add_file(const std::string& logical, const fs::path& source, std::uint32_t mode) {
        const auto blob = Detail::store_blob(*staging_, source, logical, 0, kEpoch);
        ASSERT_TRUE(blob) << error_text(blob.error());
        snapshot_.entries[logical] = SnapshotEntry{logical, 0, blob->sha256, blob->size, mode, "", blob->path};
    }

    // A link whose final target is `target` (a regular file, stored like one) or, with an empty one,
    // something else.
    void add_link(const std::string& logical, const fs::path& target, std::uint32_t mode) {
        // Without a target the entry keeps an empty digest, size 0 and no stored path, and such an
        // entry gets no file in the tree. The second field is 1 here and 0 for the plain files of
        // add_file.
        SnapshotEntry entry{logical, 1, "", 0, mode, "link-text", {}};
        if (!target.empty()) {
            // The target's path is stored, not the link's, so a link to src/a.c yields the same
            // digest and shares its blob.
            const auto blob = Detail::store_blob(*staging_, target, logical, 0, kEpoch);
            ASSERT_TRUE(blob) << error_text(blob.error());
            entry.sha256 = blob->sha256;
            entry.size = blob->size;
            entry.stored_path = blob->path;
        }
        snapshot_.entries[logical] = entry;
    }

    // Like a capture, ends blob storage (and its private stage directory) before publication.
    Zarn::Result::Result<void> publish() {
        // Resetting an empty optional does nothing, so publish() can be repeated on one object; a
        // repeat works from the blobs already in the store.
        staging_.reset();
        // The id is derived from the entries, so it is computed after the last change to them.
        // tree() reads it and names the right directory just from here on, unless a test has set
        // the id itself.
        snapshot_.snapshot_id = Detail::compute_snapshot_id(snapshot_);
        return Detail::publish_tree(snapshot_, options_);
    }

    // Mutable on purpose of use: tests set the id ahead of publication and look up a blob's stored
    // path through it.
    [[nodiscard]] InputSnapshot& snapshot() { return snapshot_; }
    [[nodiscard]] fs::path tree() const { return options_.store_root / "trees" / snapshot_.snapshot_id; }

  private:
    std::optional<Detail::BlobStaging> staging_;
    SnapshotOptions options_;
    InputSnapshot snapshot_;
};

// GoogleTest builds a new fixture object per test, so blobs and trees do not carry over from one
// test to the next. The store root does not exist at the start, since ProjectDirs creates just the
// project directory.
class BuildSnapshotStore : public ::testing::Test {
  protected:
    // src/a.c (0640), bin/run (04755, same content), lnk (a link to src/a.c), dlink (a link to a directory).
    void stage_fixture(StagedSnapshot& staged) {
        // Both files hold kHello, so they and the link end up on one blob whose digest starts with
        // a9. Their different modes must therefore come from the entries and cannot come from the
        // blob.
        const fs::path source = make_file(dirs_.project() / "src/a.c", kHello, 0640);
        const fs::path tool = make_file(dirs_.project() / "bin/run", kHello, 04755);
        staged.add_file("src/a.c", source, 0640);
        staged.add_file("bin/run", tool, 04755);
        staged.add_link("lnk", source, 0777);
        // The empty path selects the branch of add_link that stores nothing.
        staged.add_link("dlink", {}, 0777);
    }

    ProjectDirs dirs_;
    // A fixed umask keeps the mode checks independent of the environment. make_file is unaffected,
    // as it sets its modes with chmod.
    ZarnTest::ScopedUmask umask_{022};
};

// A blob serves every entry with its digest, a private file's too: one fixed mode, for the owner alone.
TEST_F(BuildSnapshotStore, BlobsAreStoredOnceReadableByTheOwnerAloneWithTheEpoch) {
    // Same bytes under two very different modes, plus one file with other bytes: the first two
    // must share a blob, the third must not.
    const fs::path setuid_tool = make_file(dirs_.project() / "tool", kHello, 04755);
    const fs::path private_copy = make_file(dirs_.project() / "same", kHello, 0600);
    const fs::path secret = make_file(dirs_.project() / "secret", "other", 0600);
    {
        // The inner scope ends staging before the search for leftovers below, since the staging
        // object owns a private stage directory while it lives.
        Detail::BlobStaging staging(dirs_.store());
        const auto first = Detail::store_blob(staging, setuid_tool, "tool", 0, kEpoch);
        ASSERT_TRUE(first) << error_text(first.error());
        EXPECT_EQ(first->sha256, kHelloSha);
        EXPECT_EQ(first->size, kHello.size());
        // The directory level is the first two hex digits of the digest, a9 for a9489..., and the
        // file name is the whole digest.
        EXPECT_EQ(first->path, dirs_.store() / "blobs" / "a9" / kHelloSha);
        // Held by value, so that the inode after the second store is compared with the one from
        // the first.
        const struct stat stored = stat_of(first->path);
        // The source was 04755, so the setuid bit, the write bit and all access for group and
        // others are gone.
        EXPECT_EQ(stored.st_mode & 07777, 0400U);
        EXPECT_EQ(stored.st_mtim.tv_sec, kEpoch);

        const auto again = Detail::store_blob(staging, private_copy, "same", 0, kEpoch);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->path, first->path);
        // An equal inode shows the existing blob was kept; replacing it with an identical new file
        // would also satisfy the path check.
        EXPECT_EQ(stat_of(first->path).st_ino, stored.st_ino);
        EXPECT_EQ(mode_of(first->path), 0400U);

        const auto other = Detail::store_blob(staging, secret, "secret", 0, kEpoch);
        ASSERT_TRUE(other);
        EXPECT_EQ(mode_of(other->path), 0400U);
    }
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
}

TEST_F(BuildSnapshotStore, PublishedTreeHoldsFilesAndLinkTargetsButNoDirectoryLinks) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    ASSERT_TRUE(staged.publish());
    const fs::path tree = staged.tree();
    // publish_tree also writes to the snapshot it is given: the tree's location is recorded there.
    EXPECT_EQ(staged.snapshot().tree_root, tree);
    EXPECT_EQ(ZarnTest::read_text(tree / "src/a.c"), kHello);
    EXPECT_EQ(mode_of(tree / "src/a.c"), 0640U);
    // The setuid bit is dropped from 04755, while 0640 above passes through unchanged.
    EXPECT_EQ(mode_of(tree / "bin/run"), 0755U);
    EXPECT_EQ(stat_of(tree / "bin/run").st_mtim.tv_sec, kEpoch);
    // symlink_status does not follow links, so a symbolic link here would fail even if it pointed
    // to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree / "lnk")));
    EXPECT_EQ(ZarnTest::read_text(tree / "lnk"), kHello);
    EXPECT_EQ(mode_of(tree / "lnk"), 0755U);  // the link's own 0777 as the id records it, cut to 0755
    // Without following links, this also catches a dangling link, which a plain exists() would
    // report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "dlink")));
    EXPECT_EQ(ZarnTest::read_text(tree / ".sealed"), staged.snapshot().snapshot_id + "\n");
    EXPECT_EQ(mode_of(tree / ".sealed"), 0644U);
    // Three entries with content, src/a.c, bin/run and lnk, but a single blob.
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "blobs" / "a9").size(), 1U);
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
}

TEST_F(BuildSnapshotStore, ACompleteTreeIsKeptAndAnIncompleteOneRebuilt) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    ASSERT_TRUE(staged.publish());
    const fs::path file = staged.tree() / "src/a.c";
    // The inode tells a kept file from a rebuilt one with the same content.
    const ino_t inode = stat_of(file).st_ino;

    // A complete tree is accepted silently, so output here would mean an unwanted rebuild.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(staged.publish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stat_of(file).st_ino, inode);

    // One file goes, hence the count of 1 in the message. The blob is still in the store and
    // supplies the content for the rebuild.
    fs::remove(file);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(staged.publish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "snapshot: materialized tree '" + staged.snapshot().snapshot_id + "' misses 1 file(s); rebuilding\n");
    EXPECT_EQ(ZarnTest::read_text(file), kHello);
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
}

TEST_F(BuildSnapshotStore, AnUnsealedTreeDoesNotBlockItsId) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    // tree() needs the id before publication. publish() computes it again from unchanged entries
    // and so arrives at the same directory.
    staged.snapshot().snapshot_id = Detail::compute_snapshot_id(staged.snapshot());
    // The directory has the final name but no .sealed file, which is what marks a tree as
    // finished.
    make_file(staged.tree() / "junk", "left by a crash");
    ASSERT_TRUE(staged.publish());
    EXPECT_TRUE(fs::exists(staged.tree() / ".sealed"));
    // The stray file is gone, so the directory was replaced and not merely completed.
    EXPECT_FALSE(fs::exists(staged.tree() / "junk"));
    EXPECT_EQ(ZarnTest::read_text(staged.tree() / "src/a.c"), kHello);
}

TEST_F(BuildSnapshotStore, AFailedSealWriteFailsAndLeavesNoStaging) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    Detail::TestHooks hooks;
    // Replaces the step that writes .sealed, the last thing a tree needs to count as finished.
    hooks.write_seal = [](const fs::path&) -> Zarn::Result::Result<void> {
        return Zarn::Result::failure(
            Zarn::System::make_system_error(Zarn::System::SystemErrorCode::IoError, "seal write refused", EIO));
    };
    Detail::ScopedTestHooks installed(std::move(hooks));
    const auto published = staged.publish();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message, "seal write refused" + ZarnTest::errno_suffix(EIO));
    // Nothing may appear under the final name until the seal is written.
    EXPECT_FALSE(fs::exists(staged.tree()));
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
}

TEST_F(BuildSnapshotStore, ATreeStillIncompleteAfterThreePassesIsAnError) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    int passes = 0;
    Detail::TestHooks hooks;
    // The hook runs before each verification and deletes a file, so no pass can succeed. It counts
    // in a local by reference, which must outlive the installed hooks.
    hooks.before_tree_verification = [&](const fs::path& tree) {
        ++passes;
        fs::remove(tree / "bin/run");
    };
    Detail::ScopedTestHooks installed(std::move(hooks));
    // Rebuild notices go to stderr; they are captured and dropped here to keep the test log quiet.
    testing::internal::CaptureStderr();
    const auto published = staged.publish();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(published);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(published.error().code, static_cast<int>(Zarn::System::SystemErrorCode::IoError));
    EXPECT_EQ(published.error().message, "snapshot: failed publishing tree '" + staged.tree().string() + "'");
    // No system call failed, so the error carries no errno, unlike the refused seal above.
    EXPECT_EQ(published.error().system_error.value(), 0);
}

TEST_F(BuildSnapshotStore, ABlobDeletedBeforePublicationFailsWithTheCopyError) {
    StagedSnapshot staged(dirs_.store());
    stage_fixture(staged);
    // The three entries with content share this blob, so whichever is copied first runs into the
    // missing file.
    fs::remove(staged.snapshot().entries["src/a.c"].stored_path);
    const auto published = staged.publish();
    ASSERT_FALSE(published);
    // A missing blob is NotFound, while a blob with wrong content is IoError in the next test.
    EXPECT_EQ(published.error().code, static_cast<int>(Zarn::System::SystemErrorCode::NotFound));
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(staged.tree()));
}

// A blob whose bytes changed after they were hashed (one an older store left writable by everybody,
// or one changed in place since) never reaches a tree: the copy is hashed before publication, the
// blob removed and publication fails; storing the file again repairs the store.
TEST_F(BuildSnapshotStore, ABlobChangedInPlaceIsRemovedAndFailsPublication) {
    const fs::path blob = dirs_.store() / "blobs" / "a9" / kHelloSha;
    const auto tamper = [&] {
        // In the first case nothing has been stored yet, so the directories for the blob must be
        // made by hand.
        fs::create_directories(blob.parent_path());
        if (fs::exists(blob)) {
            ASSERT_EQ(::chmod(blob.c_str(), 0600), 0);  // a blob is 0400: no longer for an unprivileged owner
        }
        // The file keeps the name of kHello's digest while holding other bytes.
        make_file(blob, "changed in place", 0666);
    };
    // With true, store_blob meets the bad file under the expected name and still succeeds; the
    // mismatch surfaces at publication. With false, a good blob is overwritten after storing.
    for (const bool before_storing : {true, false}) {
        SCOPED_TRACE(before_storing ? "left writable by an older store" : "changed after storing");
        {
            StagedSnapshot staged(dirs_.store());
            if (before_storing) tamper();
            stage_fixture(staged);
            if (!before_storing) tamper();
            const auto published = staged.publish();
            ASSERT_FALSE(published);
            EXPECT_EQ(published.error().code, static_cast<int>(Zarn::System::SystemErrorCode::IoError));
            // The message names bin/run although src/a.c was added first: the entries are visited
            // in path order, and the first one copied exposes the blob.
            EXPECT_EQ(published.error().message,
                      "snapshot: blob '" + blob.string() + "' no longer holds the content of 'bin/run'; removed");
            // Removal is what makes the repair possible, because storing keeps a file that already
            // has the digest's name.
            EXPECT_FALSE(fs::exists(blob));
            EXPECT_FALSE(fs::exists(staged.tree()));
            EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
        }
        StagedSnapshot again(dirs_.store());
        stage_fixture(again);
        ASSERT_TRUE(again.publish());
        EXPECT_EQ(ZarnTest::read_text(again.tree() / "src/a.c"), kHello);
        // Mode 0400 shows a newly stored blob, as the altered one was 0666.
        EXPECT_EQ(mode_of(blob), 0400U);
        fs::remove_all(again.tree());  // so that the next case builds the tree again
    }
}

TEST_F(BuildSnapshotStore, GeneratedArtifactsAreSealedOnce) {
    const fs::path artifact = make_file(dirs_.project() / "x.o", kHello, 04755);
    const auto sealed = seal_generated_artifact(artifact, "gen/x.o", dirs_.store(), kEpoch);
    ASSERT_TRUE(sealed) << error_text(sealed.error());
    // Generated artifacts have their own directory, sharded like the blobs.
    const fs::path stored = dirs_.store() / "generated" / "a9" / kHelloSha;
    // The entry records the full 04755, whereas the stored copy below has 0755. The parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*sealed, (SnapshotEntry{"gen/x.o", 0, std::string(kHelloSha), kHello.size(), 04755, "", stored}));
    const struct stat first = stat_of(stored);
    EXPECT_EQ(first.st_mode & 07777, 0755U);
    EXPECT_EQ(first.st_mtim.tv_sec, kEpoch);

    const auto again = seal_generated_artifact(artifact, "gen/x.o", dirs_.store(), kEpoch);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sealed);
    // Sealing the same content again returns the existing copy instead of replacing it.
    EXPECT_EQ(stat_of(stored).st_ino, first.st_ino);
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "generated"), std::vector<std::string>{"a9"});
}

TEST_F(BuildSnapshotStore, OnlyRegularFilesAreSealed) {
    fs::create_directories(dirs_.project() / "dir");
    // The link leads to a perfectly good regular file, so it can be refused only if the check does
    // not follow links.
    fs::create_symlink(make_file(dirs_.project() / "f", kHello), dirs_.project() / "link");
    for (const char* name : {"dir", "link", "missing"}) {
        const fs::path artifact = dirs_.project() / name;
        const auto sealed = seal_generated_artifact(artifact, "gen", dirs_.store(), 0);
        ASSERT_FALSE(sealed) << name;
        EXPECT_EQ(sealed.error().code, static_cast<int>(Zarn::System::SystemErrorCode::NotFound));
        EXPECT_EQ(sealed.error().message,
                  "seal_generated_artifact: '" + artifact.string() + "' is missing or not a regular file");
    }
}

TEST_F(BuildSnapshotStore, AnArtifactRewrittenWhileSealedNeverMisnamesItsCopy) {
    const fs::path artifact = make_file(dirs_.project() / "x.o", "version 0", 0644);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each version also differs in length: round 70 writes "version 70" and 70 % 64 = 6 '#',
        // 16 bytes, while round 64 adds none. A size taken from another version than the digest
        // would therefore show.
        for (int round = 1; round <= 400 && !done.load(); ++round) {
            ZarnTest::write_text(artifact, "version " + std::to_string(round) + std::string(round % 64, '#'));
        }
    });
    for (int round = 0; round < 40; ++round) {
        const auto sealed = seal_generated_artifact(artifact, "x.o", dirs_.store(), 0);
        ASSERT_TRUE(sealed) << error_text(sealed.error());
        // The stored copy is hashed, not the artifact, which may have changed again. Any version
        // is acceptable as long as name, digest and size describe the same bytes.
        EXPECT_EQ(sha_of(sealed->stored_path), sealed->sha256);
        EXPECT_EQ(fs::file_size(sealed->stored_path), sealed->size);
    }
    // Ends the writer early if its 400 rounds are not over. The join must precede the end of the
    // scope, as the thread uses locals by reference.
    done = true;
    writer.join();
    // Covers the copies of all rounds, including ones that a later seal might have disturbed.
    for (const auto& entry : fs::recursive_directory_iterator(dirs_.store() / "generated")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(sha_of(entry.path()), entry.path().filename().string());
        }
    }
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
}

}  // namespace
