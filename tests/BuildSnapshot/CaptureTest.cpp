// Tests of snapshot capture: ids of the fixture, errors, walks, revalidation and materialisation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Snapshot/Snapshot.hpp"
#include "Zarn/Build/Snapshot/Store.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/System/SystemError.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;
using Zarn::System::SystemErrorCode;

// Errors carry their code as a plain int, so the enum value is converted before each comparison.
int code(SystemErrorCode value) { return static_cast<int>(value); }

// Gives every test a project with the single file src/a.c and options that store nothing. Tests
// change options_ or the files first and then go through capture or capture_error, which read
// options_ at the time of the call.
class BuildSnapshotCapture : public ::testing::Test {
  protected:
    BuildSnapshotCapture() {
        make_file(root() / "src/a.c", kHello);
        options_.project_root = root();
        // Set even though nothing is materialised, so that a test can check that the store
        // directory isn't created.
        options_.store_root = dirs_.store();
        options_.materialize = false;
    }

    [[nodiscard]] const fs::path& root() const { return dirs_.project(); }

    // For captures that should succeed. A failure is recorded with its error text and an empty
    // snapshot is returned, since a fatal ASSERT can't be used in a function that returns a value;
    // a later at() on that snapshot throws.
    InputSnapshot capture(const std::vector<fs::path>& inputs, const std::vector<fs::path>& roots = {},
                          const std::vector<Lookup>& lookups = {}) {
        auto captured = capture_snapshot(options_, inputs, roots, lookups);
        EXPECT_TRUE(captured) << error_text(captured.error());
        return captured ? *captured : InputSnapshot{};
    }

    // The reverse of capture: an unexpected success is recorded as a test failure and yields a
    // default error, which the caller's comparisons then examine.
    Zarn::Result::Error capture_error(const std::vector<fs::path>& inputs, const std::vector<fs::path>& roots = {}) {
        auto captured = capture_snapshot(options_, inputs, roots, {});
        EXPECT_FALSE(captured);
        return captured ? Zarn::Result::Error{} : captured.error();
    }

    ProjectDirs dirs_;
    SnapshotOptions options_;
};

// Takes either map of a snapshot, entries or directories. The keys keep the map's own order, and
// the expected lists in the tests are written in ascending order to match.
std::vector<std::string> keys_of(const auto& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// The ids are written out as literals, so a change to how they are computed, or to the fixture
// file, shows up here. The same file captured as an input, by a walk and with a lookup has three
// different ids: directory memberships and lookups count towards the id.
TEST_F(BuildSnapshotCapture, FixtureIdsWithoutMaterialising) {
    const InputSnapshot input = capture({"src/a.c"});
    EXPECT_EQ(input.snapshot_id, "19caccc2d755308d5e42fe5e2ba84b1e270a8744a01a2c96cc20c03cff68d13a");
    EXPECT_EQ(input.project_root, root());
    EXPECT_EQ(input.tree_root, fs::path());
    EXPECT_EQ(input.entries.at("src/a.c"), hello_entry());
    EXPECT_FALSE(fs::exists(dirs_.store()));

    // Walking "." records the project root under the empty key, and each directory on the way gets
    // its own list of names.
    const InputSnapshot walked = capture({}, {"."});
    EXPECT_EQ(walked.snapshot_id, "73115c09916c3f866274e80ac9901b641a3a35cd47e48f6125e55ecc09aa7f76");
    EXPECT_EQ(walked.directories.at(""), (DirectoryMembership{"", {"src"}}));
    EXPECT_EQ(walked.directories.at("src"), (DirectoryMembership{"src", {"a.c"}}));

    const InputSnapshot looked_up = capture({"src/a.c"}, {}, {{{"src"}, "a.c"}});
    EXPECT_EQ(looked_up.snapshot_id, "fd85a3dd382eb49cb4b94a41ca7175af56340b3f8f40ef8c07d179b8fb7d9647");
    // Computing the id again from the returned snapshot gives the same value, so a holder of a
    // snapshot can check its id without capturing again.
    EXPECT_EQ(Detail::compute_snapshot_id(looked_up), looked_up.snapshot_id);
}

TEST_F(BuildSnapshotCapture, InputErrors) {
    // Lies beside the project root, not below it, and serves first as a forbidden and later as a
    // declared location.
    const fs::path other = dirs_.base() / "other";
    make_file(other / "x.h", kHello);

    options_.project_root = dirs_.base() / "absent";
    const auto no_root = capture_error({"src/a.c"});
    EXPECT_EQ(no_root.code, code(SystemErrorCode::NotFound));
    EXPECT_EQ(no_root.message,
              "snapshot: project root '" + (dirs_.base() / "absent").string() + "' is not a directory");
    // Must be put back before the next cases, which would otherwise all stop at the missing root.
    options_.project_root = root();

    const auto missing = capture_error({"nope.h"});
    EXPECT_EQ(missing.code, code(SystemErrorCode::NotFound));
    EXPECT_EQ(missing.message, "snapshot: required input 'nope.h' does not exist" + ZarnTest::errno_suffix(ENOENT));

    // A directory is accepted as a walk root but not as a named input.
    const auto directory = capture_error({"src"});
    EXPECT_EQ(directory.code, code(SystemErrorCode::InvalidArgument));
    EXPECT_EQ(directory.message, "snapshot: '" + (root() / "src").string() + "' is not a regular file or symlink");
    // A FIFO as a named input is refused just like a directory. Opening one for reading can block
    // until a writer appears, so it has to be turned away by its type.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(capture_error({"pipe"}).code, code(SystemErrorCode::InvalidArgument));

    // The file exists and is readable, so the refusal comes from its place alone. The message
    // shows the path as it was joined, with the ".." still in it.
    const auto escaping = capture_error({"../other/x.h"});
    EXPECT_EQ(escaping.code, code(SystemErrorCode::PermissionDenied));
    EXPECT_EQ(escaping.message, "resolve_confined_path: '" + (root() / "../other/x.h").string() +
                                    "' escapes declared roots (root='" + root().string() + "')" +
                                    ZarnTest::errno_suffix(EACCES));

    // The same path is accepted once its directory is declared as an extra root.
    options_.extra_roots = {other};
    const InputSnapshot external = capture({"../other/x.h"});
    // The key of an external file holds the digest of its absolute path, not of its content,
    // followed by the file name. Files of the same name from different directories therefore don't
    // collide.
    const std::string logical = "external/" + Zarn::Build::Util::sha256_hex((other / "x.h").string()) + "/x.h";
    EXPECT_EQ(keys_of(external.entries), std::vector<std::string>{logical});
    EXPECT_EQ(external.entries.at(logical).sha256, kHelloSha);
}

TEST_F(BuildSnapshotCapture, WalksFilterSecretsAndFollowNoDirectoryLinks) {
    // Two names that the walk leaves out and two lookalikes that it keeps: ".env.example" is no
    // ".env", and "..foo" merely begins with two dots and is not a step to the parent.
    for (const char* name : {".env", "secrets.pem", ".env.example", "..foo"}) make_file(root() / "cfg" / name, "x");
    make_file(root() / "..foo", "dots");
    fs::create_directory_symlink("cfg", root() / "src" / "dlink");
    ASSERT_EQ(::mkfifo((root() / "src/fifo").c_str(), 0644), 0);  // listed, never read
    // The roots mix directories with one that doesn't exist and one that is a file; neither of the
    // last two is an error.
    const InputSnapshot snapshot = capture({"..foo"}, {"src", "cfg", "no-such-dir", "src/a.c"});
    EXPECT_EQ(keys_of(snapshot.entries),
              (std::vector<std::string>{"..foo", "cfg/..foo", "cfg/.env.example", "src/a.c", "src/dlink"}));
    // The link is recorded as a link: its text "cfg" is the target, with no digest, size 0 and the
    // link's own mode bits.
    EXPECT_EQ(snapshot.entries.at("src/dlink"), (SnapshotEntry{"src/dlink", 1, "", 0, 0777, "cfg", {}}));
    // A missing root is kept as a directory with no names, so the fact that it was absent is part
    // of the snapshot.
    EXPECT_EQ(snapshot.directories.at("no-such-dir"), (DirectoryMembership{"no-such-dir", {}}));
    EXPECT_EQ(keys_of(snapshot.directories), (std::vector<std::string>{"cfg", "no-such-dir", "src"}));
    // The membership holds the FIFO although it has no entry, so adding or removing such a file
    // still changes the snapshot.
    EXPECT_EQ(snapshot.directories.at("src").names, (std::vector<std::string>{"a.c", "dlink", "fifo"}));
}

TEST_F(BuildSnapshotCapture, ADirectoryReachedTwiceIsWalkedOnce) {
    // Two names for one directory. A link given as a root is followed, unlike a link met during a
    // walk, and the directory is recognised under its second name, so its files are not recorded
    // twice.
    fs::create_directory_symlink("src", root() / "lnk");
    const InputSnapshot snapshot = capture({}, {"lnk", "src"});
    EXPECT_EQ(keys_of(snapshot.directories), std::vector<std::string>{"lnk"});
    EXPECT_EQ(keys_of(snapshot.entries), std::vector<std::string>{"lnk/a.c"});
}

// Zero and negative limits still give one full attempt, and the message reports 1, not the value
// that was set.
TEST_F(BuildSnapshotCapture, AttemptsBelowOneCountAsOne) {
    int round = 0;
    for (const int attempts : {0, -3}) {
        options_.max_attempts = attempts;
        const int before = round;
        Detail::TestHooks hooks;
        // Every call writes a new number, so the file never matches what was just recorded. The
        // first pass takes round from 0 to 1, the second from 1 to 2: one revalidation each.
        hooks.before_revalidation = [&](int) { ZarnTest::write_text(root() / "src/a.c", std::to_string(++round)); };
        // Installed inside the loop, so each pass ends its own hooks before the next installs new
        // ones, and none outlives the locals it refers to.
        Detail::ScopedTestHooks installed(std::move(hooks));
        const auto error = capture_error({"src/a.c"});
        EXPECT_EQ(error.code, code(SystemErrorCode::Busy));
        EXPECT_EQ(error.message, "snapshot: source tree remained unstable across 1 revalidation retries");
        EXPECT_EQ(round, before + 1);
    }
}

TEST_F(BuildSnapshotCapture, AChangeDuringOneAttemptIsRetried) {
    Detail::TestHooks hooks;
    // Attempts are numbered from 0. The first is spoilt by changed content, the second by a new
    // name in the directory, and the third finds nothing changed and succeeds with both changes in
    // it.
    hooks.before_revalidation = [&](int attempt) {
        if (attempt == 0) ZarnTest::write_text(root() / "src/a.c", "changed");
        if (attempt == 1) ZarnTest::write_text(root() / "src/new.c", "added");
    };
    Detail::ScopedTestHooks installed(std::move(hooks));
    const InputSnapshot snapshot = capture({}, {"src"});
    EXPECT_EQ(snapshot.entries.at("src/a.c").sha256, Zarn::Build::Util::sha256_hex(std::string_view("changed")));
    EXPECT_EQ(snapshot.directories.at("src").names, (std::vector<std::string>{"a.c", "new.c"}));
}

// An input that changed kind or vanished after recording ends the next attempt with its own error,
// without further retries.
TEST_F(BuildSnapshotCapture, AnInputGoneAfterRecordingFailsTheNextAttempt) {
    // The flag tells whether a directory takes the file's place: then the input is of the wrong
    // kind, otherwise it is missing.
    const std::vector<std::pair<bool, SystemErrorCode>> cases = {{true, SystemErrorCode::InvalidArgument},
                                                                 {false, SystemErrorCode::NotFound}};
    for (const auto& [replace_by_directory, expected] : cases) {
        make_file(root() / "src/a.c", kHello);
        int attempts = 0;
        Detail::TestHooks hooks;
        hooks.before_revalidation = [&](int attempt) {
            // Counts revalidations, not recordings. The second attempt already fails while
            // recording, before it gets here, so the count stays at 1.
            ++attempts;
            if (attempt != 0) return;
            fs::remove(root() / "src/a.c");
            if (replace_by_directory) fs::create_directory(root() / "src/a.c");
        };
        Detail::ScopedTestHooks installed(std::move(hooks));
        EXPECT_EQ(capture_error({"src/a.c"}).code, code(expected));
        EXPECT_EQ(attempts, 1);
        // Clears the directory left by the first case, so that make_file can create a regular file
        // at that path again.
        fs::remove_all(root() / "src/a.c");
    }
}

// A file replaced between its inspection and its hashing: the entry's size and digest describe the
// same bytes (the new file), so the snapshot is one of a state that existed and stays fresh.
TEST_F(BuildSnapshotCapture, AFileReplacedBeforeHashingGivesTheSizeOfTheHashedBytes) {
    constexpr std::string_view kShorter = "short";
    // Repeats the check through a link, where the size must be that of the target's bytes and not
    // of the link.
    fs::create_symlink("a.c", root() / "src/alias.c");
    for (const bool materialize : {false, true}) {
        for (const char* input : {"src/a.c", "src/alias.c"}) {
            // The previous round left the short text behind, so the original has to be restored
            // each time.
            make_file(root() / "src/a.c", kHello);
            options_.materialize = materialize;
            bool replaced = false;
            Detail::TestHooks hooks;
            hooks.before_hashing = [&](const fs::path& resolved) {
                // Sets the flag and tests its old value in one step, so only the first hashing
                // replaces the file. Later hashings, such as those of revalidation, find the new
                // file settled.
                if (std::exchange(replaced, true)) return;
                const fs::path next = resolved.parent_path() / ".next";
                make_file(next, kShorter);
                // The rename puts a different file under the same name in one step; the old file
                // is not edited. The new one is written in the same directory because a rename
                // can't cross file systems.
                fs::rename(next, resolved);
            };
            Detail::ScopedTestHooks installed(std::move(hooks));
            const InputSnapshot snapshot = capture({input});
            // Without this the test could pass although the hook never ran and nothing was
            // replaced.
            ASSERT_TRUE(replaced) << input;
            const SnapshotEntry& entry = snapshot.entries.at(input);
            EXPECT_EQ(entry.sha256, Zarn::Build::Util::sha256_hex(kShorter)) << input << " " << materialize;
            EXPECT_EQ(entry.size, kShorter.size()) << input << " " << materialize;
            const auto fresh = is_snapshot_fresh(snapshot, options_);
            ASSERT_TRUE(fresh) << error_text(fresh.error());
            EXPECT_TRUE(*fresh) << input << " " << materialize;
        }
    }
}

// With the hasher failing after the recording's hashes, revalidation fails where it runs on the
// calling thread (below 32 files) and passes on the pool's threads (from 32 on).
TEST_F(BuildSnapshotCapture, RevalidationMovesToAPoolAt32Files) {
    // With a single attempt a failed revalidation ends the capture at once, and no second
    // recording hashes the files again.
    options_.max_attempts = 1;
    for (const int files : {31, 32}) {
        const fs::path directory = root() / ("many" + std::to_string(files));
        for (int i = 0; i < files; ++i) make_file(directory / ("f" + std::to_string(i)), std::to_string(i));
        using namespace Zarn::Crypto;
        // The fault starts after as many hasher creations as there are files. Recording needs one
        // for each file, so it just completes, and the next creation, in revalidation, is the
        // first that can fail.
        ScopedFaultGuard guard(
            {FaultOperation::HasherCreate, CryptoErrorCode::BackendFailure, static_cast<std::uint64_t>(files)});
        const auto captured = capture_snapshot(options_, {}, {directory}, {});
        // With 31 files revalidation runs on this thread and meets the fault, which is reported as
        // an unstable tree. With 32 it runs on threads that the fault doesn't reach, so the
        // capture succeeds.
        if (files == 31) {
            ASSERT_FALSE(captured);
            EXPECT_EQ(captured.error().code, code(SystemErrorCode::Busy));
        } else {
            ASSERT_TRUE(captured) << error_text(captured.error());
            EXPECT_EQ(captured->entries.size(), 32U);
        }
    }
}

TEST(BuildSnapshotParallel, IndicesRunOnTheCallerBelow32) {
    for (const std::size_t count : {std::size_t{31}, std::size_t{32}}) {
        // Each index writes only its own slot, so the threads need no lock, and the vector is read
        // only after the call has returned.
        std::vector<std::thread::id> ran_on(count);
        Detail::parallel_for_indices(count, [&](std::size_t index) { ran_on[index] = std::this_thread::get_id(); });
        const auto on_caller = std::ranges::count(ran_on, std::this_thread::get_id());
        // From 32 on the caller takes no share of the work itself: the count is 0, not merely
        // smaller.
        EXPECT_EQ(on_caller, count == 31 ? 31 : 0) << count;
    }
    // Indices 7 to 39 throw on pool threads, yet the caller gets an ordinary exception. Which
    // index it comes from is not checked.
    EXPECT_THROW(Detail::parallel_for_indices(40,
                                              [](std::size_t index) {
                                                  if (index >= 7) throw std::runtime_error(std::to_string(index));
                                              }),
                 std::runtime_error);
}

// Extends the project with the cases that matter for storing: a setuid script, a private file, a
// link to a file and a link to a directory. The base constructor has already made src/a.c.
class BuildSnapshotMaterialize : public BuildSnapshotCapture {
  protected:
    BuildSnapshotMaterialize() {
        options_.materialize = true;
        // A time before 1970, so that a stored file's time can't be mistaken for the moment of the
        // test and negative values are covered.
        options_.reproducibility_epoch = -3600;
        make_file(root() / "src/run.sh", kHello, 04755);
        make_file(root() / "src/private.c", "mine", 0600);
        fs::create_symlink("a.c", root() / "src/alias.c");
        // Points back to the project root, so a walk that followed it would go round in circles.
        fs::create_directory_symlink("..", root() / "src/up");
    }
};

TEST_F(BuildSnapshotMaterialize, StoresBlobsTreeAndManifest) {
    // Fixes the umask so that the modes below don't depend on the environment the test is started
    // from.
    ZarnTest::ScopedUmask umask(022);
    const InputSnapshot snapshot = capture({}, {"src"});
    const fs::path tree = dirs_.store() / "trees" / snapshot.snapshot_id;
    EXPECT_EQ(snapshot.tree_root, tree);
    struct Expected {
        const char* logical;
        std::uint32_t mode;
    };
    // The script loses its setuid bit, 04755 becoming 0755, while the private file keeps 0600.
    for (const Expected& e : {Expected{"src/a.c", 0644}, Expected{"src/run.sh", 0755}, Expected{"src/private.c", 0600},
                              Expected{"src/alias.c", 0755}}) {  // a link: its own 0777, cut to 0755
        const SnapshotEntry& entry = snapshot.entries.at(e.logical);
        EXPECT_EQ(entry.stored_path, tree / e.logical);
        const struct stat st = stat_of(tree / e.logical);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.logical;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.logical;
        // Stored files carry the configured epoch as their modification time instead of the
        // source's.
        EXPECT_EQ(st.st_mtim.tv_sec, -3600) << e.logical;
        EXPECT_EQ(sha_of(tree / e.logical), entry.sha256) << e.logical;
    }
    // A link to a directory keeps its entry but has no stored copy. The next check looks at the
    // name itself without following it, so even a dangling link in the tree would be found.
    EXPECT_EQ(snapshot.entries.at("src/up").stored_path, fs::path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "src/up")));
    EXPECT_EQ(ZarnTest::read_text(tree / ".sealed"), snapshot.snapshot_id + "\n");
    EXPECT_EQ(mode_of(tree / ".sealed"), 0644U);
    // Blobs are filed under the first two characters of their digest. src/a.c and src/run.sh have
    // the same content and therefore share this one blob, although their modes differ.
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "blobs" / "a9"), std::vector<std::string>{std::string(kHelloSha)});
    EXPECT_EQ(mode_of(dirs_.store() / "manifests" / (snapshot.snapshot_id + ".json")), 0644U);
    // Checks that no temporary stage stays behind once the capture has finished.
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});

    // The same id with and without materialising.
    options_.materialize = false;
    EXPECT_EQ(capture({}, {"src"}).snapshot_id, snapshot.snapshot_id);
}

// The id names the tree, so an unchanged project leads to the same tree again: a complete one is
// left as it is, and one with a file missing is rebuilt.
TEST_F(BuildSnapshotMaterialize, ASecondCaptureReusesTheStoreAndRepairsTheTree) {
    const InputSnapshot first = capture({}, {"src"});
    const fs::path blob = first.entries.at("src/private.c").stored_path;
    // Equal content alone wouldn't show reuse; an unchanged inode shows that the file was not
    // written anew.
    const ino_t blob_inode = stat_of(dirs_.store() / "blobs" / "a9" / kHelloSha).st_ino;
    const ino_t tree_inode = stat_of(first.tree_root / "src/a.c").st_ino;

    // The output is captured because a rebuild is announced on stderr, so silence is part of what
    // a plain reuse means.
    testing::internal::CaptureStderr();
    const InputSnapshot second = capture({}, {"src"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second, first);
    EXPECT_EQ(stat_of(dirs_.store() / "blobs" / "a9" / kHelloSha).st_ino, blob_inode);
    EXPECT_EQ(stat_of(first.tree_root / "src/a.c").st_ino, tree_inode);

    // Only the tree's copy goes; the project and the id stay the same, so the next capture has to
    // notice the gap in a tree that is already sealed.
    fs::remove(first.tree_root / "src/run.sh");
    testing::internal::CaptureStderr();
    const InputSnapshot third = capture({}, {"src"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "snapshot: materialized tree '" + first.snapshot_id + "' misses 1 file(s); rebuilding\n");
    EXPECT_EQ(ZarnTest::read_text(first.tree_root / "src/run.sh"), kHello);
    EXPECT_EQ(third, first);
}

// A link's target rewritten after revalidation: the tree still holds the bytes that were hashed,
// so the sealed tree never contradicts its id.
TEST_F(BuildSnapshotMaterialize, ALinkTargetRewrittenBeforePublicationIsSealedAsHashed) {
    Detail::TestHooks hooks;
    // Runs after revalidation has accepted the sources, so this change can't trigger a retry.
    // src/a.c itself is affected as well as the link to it, and the loop below checks both copies.
    hooks.before_publication = [&] { ZarnTest::write_text(root() / "src/a.c", "rewritten"); };
    Detail::ScopedTestHooks installed(std::move(hooks));
    const InputSnapshot snapshot = capture({}, {"src"});
    EXPECT_EQ(snapshot.entries.at("src/alias.c").sha256, kHelloSha);
    for (const auto& [logical, entry] : snapshot.entries) {
        // Skips the directory link, which has no copy to compare.
        if (entry.stored_path.empty()) continue;
        EXPECT_EQ(sha_of(entry.stored_path), entry.sha256) << logical;
        EXPECT_EQ(fs::file_size(entry.stored_path), entry.size) << logical;
    }
    EXPECT_EQ(ZarnTest::read_text(snapshot.tree_root / "src/alias.c"), kHello);
}

// A store inside the project, however its root is spelt, is never walked: captures of an unchanged
// project keep their entries and their id.
TEST_F(BuildSnapshotMaterialize, AStoreInsideTheProjectIsNeverWalked) {
    const fs::path store = root() / ".store";
    const fs::path store_link = dirs_.base() / "store-link";
    fs::create_directory_symlink(store, store_link);
    // The plain path, one with a ".." in it, and a link outside the project. Comparing path text
    // would miss the last two, so the store has to be recognised by what the path leads to.
    for (const fs::path& spelling : {store, root() / "src/../.store", store_link}) {
        fs::remove_all(store);
        fs::create_directory(store);  // the link's target must exist for the link to name a store
        options_.store_root = spelling;
        options_.materialize = true;
        const InputSnapshot first = capture({}, {"."});
        EXPECT_EQ(keys_of(first.entries),
                  (std::vector<std::string>{"src/a.c", "src/alias.c", "src/private.c", "src/run.sh", "src/up"}))
            << spelling;
        EXPECT_EQ(keys_of(first.directories), (std::vector<std::string>{"", "src"})) << spelling;
        // The first capture filled the store. If it were walked, these rounds would pick up its
        // blobs and trees and the id would change each time.
        for (int round = 0; round < 2; ++round) {
            const InputSnapshot again = capture({}, {"."});
            EXPECT_EQ(keys_of(again.entries), keys_of(first.entries)) << spelling;
            EXPECT_EQ(again.snapshot_id, first.snapshot_id) << spelling;
        }
        options_.materialize = false;
        // The store root still has to be left out when nothing is being stored, as the directory
        // is there from before.
        EXPECT_EQ(capture({}, {"."}).snapshot_id, first.snapshot_id) << spelling;
    }
}

// Whatever the umask, the store's files and directories get their stated modes, and a link's copy in
// the tree 0755 whatever its target's bits. Fewer than 32 files: no pool thread runs while the umask
// is changed.
TEST_F(BuildSnapshotMaterialize, StoreModesDoNotFollowTheUmask) {
    make_file(root() / "bin/tool", "tool", 0775);
    fs::create_symlink("../bin/tool", root() / "src/tool");
    fs::create_symlink("private.c", root() / "src/private-alias.c");
    fs::create_symlink("run.sh", root() / "src/run-alias.sh");
    const fs::path artifact = make_file(dirs_.base() / "x.o", "object", 0644);
    // The first mask would strip all group and other bits, the second strips nothing, and the
    // third is the usual one; a mode simply left to the umask would differ among the three.
    for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
        // The name uses the mask in decimal, so 077 gives "store63" and 022 gives "store18". Each
        // mask gets a new store, as directories left by an earlier one would hide a wrong mode.
        const fs::path store = dirs_.base() / ("store" + std::to_string(mask));
        options_.store_root = store;
        // Declared outside the inner block because the checks run after the umask has been
        // restored.
        InputSnapshot snapshot;
        std::string generated;
        {
            ZarnTest::ScopedUmask umask(mask);
            snapshot = capture({}, {"src"});
            const auto sealed = seal_generated_artifact(artifact, "x.o", store, 0);
            ASSERT_TRUE(sealed) << error_text(sealed.error());
            generated = sealed->sha256;
        }
        const fs::path tree = snapshot.tree_root;
        struct Row {
            const char* kind;
            fs::path path;
            std::uint32_t mode;
        };
        // Blobs are readable by their owner only, while the four link copies are all 0755 although
        // their targets range from 0600 to 04755.
        const std::vector<Row> rows{
            {"store root", store, 0755},
            {"blobs", store / "blobs", 0755},
            {"blob fan-out", store / "blobs" / "a9", 0755},
            {"trees", store / "trees", 0755},
            {"tree", tree, 0755},
            {"tree directory", tree / "src", 0755},
            {"seal", tree / ".sealed", 0644},
            {"blob", store / "blobs" / "a9" / kHelloSha, 0400},
            {"file copy", tree / "src/private.c", 0600},
            {"link copy (0644 target)", tree / "src/alias.c", 0755},
            {"link copy (0600 target)", tree / "src/private-alias.c", 0755},
            {"link copy (0775 target)", tree / "src/tool", 0755},
            {"link copy (04755 target)", tree / "src/run-alias.sh", 0755},
            {"manifests", store / "manifests", 0755},
            {"manifest", store / "manifests" / (snapshot.snapshot_id + ".json"), 0644},
            {"generated", store / "generated", 0755},
            {"generated fan-out", store / "generated" / generated.substr(0, 2), 0755},
            {"generated artifact", store / "generated" / generated.substr(0, 2) / generated, 0644},
        };
        for (const Row& row : rows) {
            // The mask is printed in octal to match the way it is written above.
            EXPECT_EQ(mode_of(row.path), row.mode) << "umask 0" << std::oct << mask << ": " << row.kind;
        }
    }
}

// Every file of a tree as "<path> <mode> <digest>", in path order.
std::vector<std::string> tree_listing(const fs::path& tree) {
    std::vector<std::string> listing;
    // The iterator gives no fixed order, so the list is sorted before it is returned. Paths are
    // taken relative to the tree; otherwise the same tree in two stores would never compare equal.
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) continue;
        listing.push_back(fmt::format("{} {:o} {}", entry.path().lexically_relative(tree).string(),
                                      mode_of(entry.path()), sha_of(entry.path())));
    }
    std::sort(listing.begin(), listing.end());
    return listing;
}

// Everything below `store` that group or others may write.
std::vector<std::string> writable_by_others(const fs::path& store) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        // Looks at directories as well as files. The paths are returned, not a count, so a failed
        // comparison names the culprits.
        if ((stat_of(entry.path()).st_mode & (S_IWGRP | S_IWOTH)) != 0) found.push_back(entry.path().string());
    }
    return found;
}

// A tree's modes follow from its id alone: the same id sealed in two stores, with the link targets'
// modes swapped in between (the id holds a link's own bits, not its target's), gives identical trees,
// and nothing in either store (a generated artifact sealed from a 0666 file included) is writable by
// group or others, whatever the sources' bits and the umask.
TEST_F(BuildSnapshotMaterialize, OneIdGivesOneTreeAndNothingStoredIsWritableByOthers) {
    make_file(root() / "modes/open.c", "anyone may write", 0666);
    make_file(root() / "modes/open.sh", "anyone may run and write", 0777);
    const fs::path plain = make_file(root() / "targets/plain.c", "plain", 0644);  // outside the walk: the
    const fs::path tool = make_file(root() / "targets/tool.sh", "tool", 0755);    // id holds no bits of them
    fs::create_symlink("../targets/plain.c", root() / "modes/to-0644");
    fs::create_symlink("../targets/tool.sh", root() / "modes/to-0755");
    struct Row {
        const char* logical;
        std::uint32_t copy_mode;
    };
    // The links' copies are 0755 whatever their targets allow. The regular files lose only the
    // write bits of group and others: 0666 becomes 0644 and 0777 becomes 0755.
    const std::vector<Row> rows{
        {"modes/to-0644", 0755}, {"modes/to-0755", 0755}, {"modes/open.c", 0644}, {"modes/open.sh", 0755}};

    ZarnTest::ScopedUmask umask(0);  // nothing is left to the umask
    std::vector<InputSnapshot> sealed;
    for (const char* store : {"store-a", "store-b"}) {
        options_.store_root = dirs_.base() / store;
        sealed.push_back(capture({}, {"modes"}));
        const auto artifact = seal_generated_artifact(root() / "modes/open.c", "open.c", options_.store_root, 0);
        ASSERT_TRUE(artifact) << error_text(artifact.error());
        EXPECT_EQ(mode_of(artifact->stored_path), 0644U);
        // Runs after the first capture and before the second, so the second store is filled while
        // the two targets have each other's former modes. After the second capture the calls set
        // the same modes again and change nothing.
        ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(tool.c_str(), 0644), 0);
    }
    // The comparison of the trees means something only if both stores sealed the same id, so the
    // test stops here otherwise.
    ASSERT_EQ(sealed[0].snapshot_id, sealed[1].snapshot_id);
    for (const InputSnapshot& snapshot : sealed) {
        for (const Row& row : rows) {
            const struct stat st = stat_of(snapshot.tree_root / row.logical);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << snapshot.tree_root << " " << row.logical;
            EXPECT_EQ(st.st_mode & 07777, row.copy_mode) << snapshot.tree_root << " " << row.logical;
        }
    }
    for (const char* store : {"store-a", "store-b"}) {
        EXPECT_EQ(writable_by_others(dirs_.base() / store), std::vector<std::string>{}) << store;
    }
    // Covers paths, modes and digests of all files, the seal included.
    EXPECT_EQ(tree_listing(sealed[0].tree_root), tree_listing(sealed[1].tree_root));
}

// From 32 files on the tree's copies are checked on a pool: a blob changed in place between its
// storage and publication still fails the capture (the first bad copy in key order named), the blob
// goes, no tree is published, and the next capture stores the file again.
TEST_F(BuildSnapshotMaterialize, ABlobChangedBeforePublicationFailsAlsoWhenCopiesAreCheckedOnAPool) {
    // The numbers in the names are padded to two digits, so key order is also number order: f37
    // comes before f38.
    for (int i = 0; i < 40; ++i) make_file(root() / "many" / fmt::format("f{:02}", i), fmt::format("file {}", i));
    // Finds a blob from the source's present content, which works before anything has been stored
    // and stays right because the sources are not changed.
    const auto blob_of = [&](const char* logical) {
        const std::string digest = sha_of(root() / logical);
        return dirs_.store() / "blobs" / digest.substr(0, 2) / digest;
    };
    const fs::path changed = blob_of("many/f37");
    const fs::path later = blob_of("many/f38");
    {
        // The block ends the hooks before the second capture; otherwise that one would have its
        // blobs changed too.
        Detail::TestHooks hooks;
        hooks.before_publication = [&] {
            // The later key is spoilt first, yet the error must name f37: the report follows key
            // order, not the order of the changes or of the threads.
            for (const fs::path& blob : {later, changed}) {
                ASSERT_EQ(::chmod(blob.c_str(), 0600), 0);  // a blob is 0400: not for an unprivileged owner
                ZarnTest::write_text(blob, "changed in place");
            }
        };
        Detail::ScopedTestHooks installed(std::move(hooks));
        const auto error = capture_error({}, {"many"});
        EXPECT_EQ(error.code, code(SystemErrorCode::IoError));
        EXPECT_EQ(error.message,
                  "snapshot: blob '" + changed.string() + "' no longer holds the content of 'many/f37'; removed");
    }
    EXPECT_FALSE(fs::exists(changed));
    // The error names one blob, but both bad ones are removed, so the next capture doesn't run
    // into the second.
    EXPECT_FALSE(fs::exists(later));
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "trees"), std::vector<std::string>{});
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});

    const InputSnapshot again = capture({}, {"many"});
    EXPECT_EQ(ZarnTest::read_text(again.tree_root / "many/f37"), "file 37");
    EXPECT_EQ(mode_of(changed), 0400U);
}

TEST_F(BuildSnapshotMaterialize, ABlobLostBeforePublicationFailsWithTheCopyError) {
    Detail::TestHooks hooks;
    // Removes the blob shared by src/a.c and src/run.sh after it was stored. The sources are
    // untouched, so revalidation passes and the loss shows only when the tree's copies are made.
    hooks.before_revalidation = [&](int) { fs::remove_all(dirs_.store() / "blobs" / "a9"); };
    Detail::ScopedTestHooks installed(std::move(hooks));
    EXPECT_EQ(capture_error({}, {"src"}).code, code(SystemErrorCode::NotFound));
    EXPECT_EQ(leftover_stages(dirs_.store()), std::vector<std::string>{});
    // The failed capture leaves the trees directory in place but empty, with no half-built tree in
    // it.
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "trees"), std::vector<std::string>{});
}

TEST_F(BuildSnapshotMaterialize, ANameThatIsNotUtf8FailsAfterPublication) {
    // The byte 0xE9 alone is not valid UTF-8, though Linux allows it in a file name. Trees can
    // hold such a name, but JSON text can't.
    make_file(root() / "src" / "\xE9", "latin-1 name");
    const auto error = capture_error({}, {"src"});
    EXPECT_EQ(error.code, code(SystemErrorCode::InvalidArgument));
    EXPECT_NE(error.message.find("JSON string contains invalid UTF-8"), std::string::npos);
    // The tree is already published when writing the manifest fails, so a failed capture may leave
    // a tree without a manifest.
    EXPECT_EQ(ZarnTest::list_names(dirs_.store() / "trees").size(), 1U);
    EXPECT_FALSE(fs::exists(dirs_.store() / "manifests"));
}

TEST_F(BuildSnapshotMaterialize, MaterialisingNeedsAStoreRoot) {
    // The fixture has materialising switched on, so an empty store root is refused as an invalid
    // argument. With it off there would be nothing to store.
    options_.store_root.clear();
    EXPECT_EQ(capture_error({"src/a.c"}).code, code(SystemErrorCode::InvalidArgument));
}

}  // namespace
