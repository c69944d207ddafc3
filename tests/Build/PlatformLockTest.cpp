// Tests of build locks and canonical times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/Forked.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Platform;
using Zarn::System::SystemErrorCode;
using ZarnTest::ScratchDir;

// Exit status by which the forked child reports that it could not change user; the parent turns it
// into a skip instead of a failure.
constexpr int kSkipped = 77;
// Serves as both user and group id in the child.
constexpr uid_t kNobody = 65534;

// Spells out errno 11 and its text as Linux gives them, so the comparison covers the whole
// message.
std::string busy_message(const fs::path& path) {
    return "FileLock: '" + path.string() + "' is already locked (errno=11: Resource temporarily unavailable)";
}

// The ASSERT leaves only this helper, not the calling test; it stops error() from being read on an
// attempt that succeeded.
void expect_busy(const Zarn::Result::Result<FileLock>& attempt, const fs::path& path) {
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().code, static_cast<int>(SystemErrorCode::Busy));
    EXPECT_EQ(attempt.error().system_error.value(), EAGAIN);
    EXPECT_EQ(attempt.error().message, busy_message(path));
}

TEST(BuildPlatformLock, ExclusiveAgainstAnotherHandle) {
    ScratchDir scratch("zarn_build_lock_");
    const fs::path path = scratch / "nested/dirs/build.lock";
    {
        // "nested/dirs" does not exist yet, so acquire has to create the parents.
        auto held = FileLock::acquire(path, LockMode::Exclusive, false);
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(held->mode(), LockMode::Exclusive);
        // The holder is this same thread, so an attempt that waited would never return; passing
        // true must give the busy error at once. The conflict also has to arise between two
        // handles of one process, which locks owned by the process as a whole would not give.
        expect_busy(FileLock::acquire(path, LockMode::Exclusive, true), path);
        expect_busy(FileLock::acquire(path, LockMode::Shared, true), path);

        // A moved handle keeps the lock; the moved-from one releases nothing.
        FileLock moved = std::move(*held);
        expect_busy(FileLock::acquire(path, LockMode::Exclusive, true), path);
    }
    // Both handles went out of scope with the block, so the lock must be free again.
    auto after_release = FileLock::acquire(path, LockMode::Exclusive, true);
    ASSERT_TRUE(after_release) << after_release.error().message;
    EXPECT_TRUE(fs::is_regular_file(path)) << "the lock file stays";
}

TEST(BuildPlatformLock, SharedLocksCoexist) {
    ScratchDir scratch("zarn_build_lock_");
    const fs::path path = scratch / "shared.lock";
    auto first = FileLock::acquire(path, LockMode::Shared, true);
    // Any value other than Exclusive asks for a shared lock.
    auto second = FileLock::acquire(path, static_cast<LockMode>(7), true);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    // The handle reports the mode it really took, not the 7 that was passed in.
    EXPECT_EQ(second->mode(), LockMode::Shared);
    // Both shared handles are still alive here, and either one is enough to keep an exclusive lock
    // out.
    expect_busy(FileLock::acquire(path, LockMode::Exclusive, true), path);
}

// Another process holds the lock through the flock program until its input closes.
TEST(BuildPlatformLock, BusyWhileAnotherProcessHoldsIt) {
    ScratchDir scratch("zarn_build_lock_");
    const fs::path path = scratch / "proc.lock";
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock program not installed";
    // to_child feeds the child's standard input and keeps it running; from_child brings back its
    // "locked" line.
    int to_child[2];
    int from_child[2];
    // The dup2 copies on 0 and 1 do not inherit close-on-exec, while the original ends vanish at
    // exec. Without the flag the child would keep its own write end of to_child, and cat would
    // never see its input end.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execl("/usr/bin/flock", "flock", "-x", path.c_str(), "sh", "-c", "echo locked; exec cat >/dev/null",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char ready[8] = {};
    // Blocks until flock has the lock and the shell has printed, so the attempt below cannot run
    // too early. If the child dies first, the pipe closes and the read gives 0, because the parent
    // has closed its own write end.
    const ssize_t got = ::read(from_child[0], ready, sizeof ready);
    ::close(from_child[0]);
    EXPECT_GT(got, 0);
    expect_busy(FileLock::acquire(path, LockMode::Exclusive, true), path);
    ::close(to_child[1]);  // ends cat, and with it the child's lock
    int status = 0;
    // Reaping the child before the next attempt makes sure its lock is gone. A status of 127 would
    // mean that exec itself failed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto free_again = FileLock::acquire(path, LockMode::Exclusive, true);
    EXPECT_TRUE(free_again) << free_again.error().message;
}

TEST(BuildPlatformLock, ParentThatCannotBeCreated) {
    ScratchDir scratch("zarn_build_lock_");
    // A regular file stands where a directory is needed, so creating "plain/sub" fails with
    // ENOTDIR, which is reported as InvalidArgument.
    ZarnTest::write_text(scratch / "plain", "x");
    const fs::path path = scratch / "plain/sub/build.lock";
    auto attempt = FileLock::acquire(path, LockMode::Exclusive, false);
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    EXPECT_EQ(attempt.error().message, "FileLock: failed creating parent for '" + path.string() +
                                           "': Not a directory (errno=20: Not a directory)");
}

// A reader without write access still gets a shared lock (read-only open), but no exclusive one.
TEST(BuildPlatformLock, SharedLockOnReadOnlyFileAsAnotherUser) {
    ScratchDir scratch("zarn_build_lock_");
    const fs::path path = scratch / "readonly.lock";
    ZarnTest::write_text(path, "");
    // Mode 0711: the other user can pass through the directory to reach the file but cannot list
    // it or create anything in it.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Giving up the user id cannot be undone, so it happens in a child process, and the result
    // returns as an exit code with diagnostics.
    const auto outcome = ZarnTest::run_forked([&]() -> int {
        // The order matters: once setuid has succeeded, the process may no longer change its
        // groups. Without root rights the calls fail and the test is skipped.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return kSkipped;
        auto shared = FileLock::acquire(path, LockMode::Shared, true);
        FORKED_CHECK(shared.has_value());
        // The shared lock is still held, yet the expected error is PermissionDenied and not Busy,
        // because opening for write fails before any locking.
        auto exclusive = FileLock::acquire(path, LockMode::Exclusive, true);
        FORKED_CHECK(!exclusive.has_value());
        FORKED_CHECK(exclusive.error().code == static_cast<int>(SystemErrorCode::PermissionDenied));
        FORKED_CHECK(exclusive.error().message ==
                     "FileSystem::FileLock: cannot open '" + path.string() + "' (errno=13: Permission denied)");
        return 0;
    });
    if (outcome.exit_code == kSkipped) GTEST_SKIP() << "cannot switch to uid " << kNobody;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(BuildPlatformTimes, CanonicalMtime) {
    ScratchDir scratch("zarn_build_lock_");
    const fs::path file = scratch / "f";
    ZarnTest::write_text(file, "x");
    fs::create_symlink(file, scratch / "link");
    ASSERT_TRUE(set_canonical_mtime(file, 1700000000));
    // Uses a different time through the link: if the link were followed, the file's own time
    // checked below would become 315532800.
    ASSERT_TRUE(set_canonical_mtime(scratch / "link", 315532800));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    // The access time is set along with the modification time, both with zero nanoseconds.
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
    ASSERT_EQ(::lstat((scratch / "link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 315532800) << "the link's own time";

    // An empty path is refused with its own message, unlike a missing file, which gives NotFound.
    auto empty = set_canonical_mtime("", 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "FileSystem::set_timestamps_nofollow: empty path");
    auto missing = set_canonical_mtime(scratch / "missing", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));
}

}  // namespace
