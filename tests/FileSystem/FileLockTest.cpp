// FileLock: shared and exclusive flock locks, busy results, ownership and interrupted waits.
#include "Zarn/System/FileLock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::FileLock;
using Zarn::FileSystem::LockMode;
using ZarnTest::ScratchDir;

std::size_t open_descriptor_count() {
    // The count includes the descriptor that the directory iterator itself holds open, so only the
    // comparison of two counts means anything.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Whether a second, non-blocking acquisition in `mode` gets the lock now.
bool available(const fs::path& path, LockMode mode) {
    // The result has two layers: an error means the attempt failed, an empty optional means the
    // lock is busy. A lock won here is released when attempt goes out of scope, so probing leaves
    // the path as it was.
    auto attempt = FileLock::acquire(path, mode, true);
    EXPECT_TRUE(attempt) << attempt.error().message;
    return attempt && attempt->has_value();
}

TEST(FileSystemFileLock, ConflictsFollowSharedAndExclusiveRules) {
    ScratchDir scratch("zarn_fs_");
    const fs::path path = scratch / "lock";
    struct Case {
        LockMode held;
        LockMode wanted;
        bool granted;
    };
    // One process can play both sides because flock locks belong to the open file description, so
    // a second open of the same path conflicts with the first.
    const Case cases[] = {
        {LockMode::Shared, LockMode::Shared, true},          {LockMode::Shared, LockMode::Exclusive, false},
        {LockMode::Exclusive, LockMode::Shared, false},      {LockMode::Exclusive, LockMode::Exclusive, false},
        {static_cast<LockMode>(9), LockMode::Shared, false},  // any non-zero mode is exclusive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} then {}", static_cast<int>(c.held), static_cast<int>(c.wanted)));
        // Released at the end of each pass, so every row starts with a free lock.
        auto held = FileLock::lock(path, c.held);
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(held->mode(), c.held);
        // Taken while held is open, so its descriptor is in both counts and only a leftover from
        // the probe could change the number.
        const std::size_t descriptors = open_descriptor_count();
        EXPECT_EQ(available(path, c.wanted), c.granted);
        EXPECT_EQ(open_descriptor_count(), descriptors);  // a busy result leaves nothing open
    }
}

TEST(FileSystemFileLock, MissingLockFileIsCreatedAndStays) {
    ScratchDir scratch("zarn_fs_");
    const fs::path path = scratch / "new.lock";
    {
        // Fixes the umask so that the exact mode checked below does not depend on the environment.
        // The block ends before the stat, which shows that the file outlives its lock.
        ZarnTest::ScopedUmask umask(022);
        auto held = FileLock::acquire(path, LockMode::Exclusive, false);
        ASSERT_TRUE(held && held->has_value());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(FileSystemFileLock, EmptyPathFails) {
    // The empty path must be refused the same way whether or not the caller is willing to wait.
    for (bool nonblocking : {false, true}) {
        auto held = FileLock::acquire("", LockMode::Shared, nonblocking);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().code, 1);
        EXPECT_EQ(held.error().message, "FileSystem::FileLock: empty path");
    }
    auto blocking = FileLock::lock("", LockMode::Exclusive);
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().message, "FileSystem::FileLock: empty path");
}

TEST(FileSystemFileLock, MissingDirectoryFailsToOpen) {
    ScratchDir scratch("zarn_fs_");
    // The parent directory is not created on demand, so the open fails with ENOENT, errno 2.
    auto held = FileLock::acquire(scratch / "missing" / "lock", LockMode::Exclusive, true);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code, 2);
    EXPECT_EQ(held.error().message,
              fmt::format("FileSystem::FileLock: cannot open '{}' (errno=2: No such file or directory)",
                          (scratch / "missing" / "lock").native()));
}

TEST(FileSystemFileLock, MovesTransferTheLock) {
    ScratchDir scratch("zarn_fs_");
    const fs::path path = scratch / "lock";
    auto first = FileLock::lock(path, LockMode::Exclusive);
    ASSERT_TRUE(first);
    {
        FileLock moved(std::move(*first));
        { FileLock from_moved_from(std::move(*first)); }  // owns nothing: releases nothing
        // Still held by moved, although the object it came from has since been moved from again
        // and that copy destroyed.
        EXPECT_FALSE(available(path, LockMode::Exclusive));
        auto other = FileLock::lock(scratch / "other", LockMode::Shared);
        ASSERT_TRUE(other);
        moved = std::move(*other);  // releases the first lock, takes the other one
        EXPECT_TRUE(available(path, LockMode::Exclusive));
        EXPECT_FALSE(available(scratch / "other", LockMode::Exclusive));
    }
    // Leaving the block destroyed moved, which releases the lock it had taken over by assignment.
    EXPECT_TRUE(available(scratch / "other", LockMode::Exclusive));
}

// Does nothing, but has to exist: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt the wait.
extern "C" void note_signal(int) {}

// Reads the scheduler state letter of a thread of this process.
char thread_state(pid_t tid) {
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
    // last one is sought. In "42 (a) b) S 1" the state is two characters after it: S.
    const auto close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size() ? '?' : text[close_paren + 2];
}

TEST(FileSystemFileLock, BlockingWaitSurvivesSignals) {
    ScratchDir scratch("zarn_fs_");
    const fs::path path = scratch / "lock";
    struct sigaction action {};
    action.sa_handler = note_signal;  // no SA_RESTART: flock returns EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // Signal actions are shared by the whole process, so the old one is saved here and put back at
    // the end of the test.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // An optional lets the test choose the moment of release with reset() instead of waiting for
    // the end of a scope.
    std::optional<FileLock> holder;
    {
        auto held = FileLock::lock(path, LockMode::Exclusive);
        ASSERT_TRUE(held);
        holder.emplace(std::move(*held));
    }
    std::promise<pid_t> waiter_tid;
    std::atomic<bool> acquired{false};
    std::string waiter_error;
    std::thread waiter([&] {
        // Sent before the lock call, since the thread can report nothing while it is blocked.
        waiter_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        auto lock = FileLock::lock(path, LockMode::Exclusive);
        if (!lock) waiter_error = lock.error().message;
        // Set after a failure as well, so a wait that a signal ended early shows up in the check
        // made before the release. The error text is read only after join, so it needs no lock of
        // its own.
        acquired = true;
    });
    const pid_t tid = waiter_tid.get_future().get();
    // Wait (bounded) until the waiter sleeps in flock, then interrupt it a few times.
    for (int i = 0; i < 2000 && thread_state(tid) != 'S'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 3; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        // The pause gives each signal time to be delivered; pending signals of the same kind would
        // merge into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(acquired.load());
    // Must come before join: the waiter can finish only once the lock is free, so the reverse
    // order would hang.
    holder.reset();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(waiter_error, "");
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
