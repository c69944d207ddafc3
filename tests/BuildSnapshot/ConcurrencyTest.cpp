// Tests of captures sharing one store: threads and processes at once, different projects at once,
// a capture killed midway, and a seeded stress run against a project that keeps changing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Snapshot/Snapshot.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/Forked.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;
using Zarn::System::SystemErrorCode;

// Sets just the two roots and leaves the other options at their defaults, so a test that needs a
// different limit, such as the stress run, changes it on the returned copy.
SnapshotOptions materializing(const fs::path& project, const fs::path& store) {
    SnapshotOptions options;
    options.project_root = project;
    options.store_root = store;
    return options;
}

// Every blob's digest equals its name.
void expect_blobs_match_names(const fs::path& store) {
    // Blobs lie one level down, in directories named by the first two digits of the digest, so the
    // walk is recursive and skips whatever is not a regular file. The iterator throws when "blobs"
    // does not exist, so a store without that directory fails the test instead of passing with
    // nothing checked.
    for (const auto& entry : fs::recursive_directory_iterator(store / "blobs")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(sha_of(entry.path()), entry.path().filename().string()) << entry.path();
        }
    }
}

// Starts a child that captures `options` and reports the id (or nothing) through a pipe.
pid_t start_capturing_child(const SnapshotOptions& options, int& read_fd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The child leaves through _exit on both outcomes, so it never returns into the test runner
    // and does not flush output buffers copied from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        const auto captured = capture_snapshot(options, {}, {"src"}, {});
        // A failed capture becomes an empty id: the write then sends zero bytes and the exit
        // status is 1, so the parent can tell failure by the status as well as by the missing id.
        const std::string id = captured ? captured->snapshot_id : std::string();
        const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(captured && written ? 0 : 1);
    }
    ::close(fds[1]);
    // The caller now owns the read end and must also reap the child. The parent's copy of the
    // write end is closed first, because a reader sees end of file only when no write end is left
    // open.
    read_fd = fds[0];
    return pid;
}

TEST(BuildSnapshotConcurrency, ThreadsAndProcessesShareOneStore) {
    ProjectDirs dirs;
    make_file(dirs.project() / "src/a.c", kHello);
    const SnapshotOptions options = materializing(dirs.project(), dirs.store());

    std::vector<std::pair<pid_t, int>> children(2);
    // The children are forked before any thread of this test starts, since a child forked from a
    // process with several threads may find locks held by threads that do not exist in it.
    for (auto& [pid, fd] : children) pid = start_capturing_child(options, fd);
    // Sized up front because each thread holds a reference to its own element. The push_back calls
    // below may move the elements, so they must come after the joins.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::string& id : ids) {
        threads.emplace_back([&options, &id] {
            const auto captured = capture_snapshot(options, {}, {"src"}, {});
            // An error text takes the place of the id, so the comparison below shows why a capture
            // failed. Should all threads fail alike, the listing of "trees" still would not match.
            id = captured ? captured->snapshot_id : error_text(captured.error());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (auto& [pid, fd] : children) {
        std::string id;
        EXPECT_EQ(ZarnTest::collect_child(pid, fd, id), 0);
        ids.push_back(id);
    }
    // Ten captures of one unchanged project, eight in threads and two in processes, must agree on
    // the id and leave one tree under that name.
    for (const std::string& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_EQ(ZarnTest::list_names(dirs.store() / "trees"), std::vector<std::string>{ids.front()});
    EXPECT_EQ(leftover_stages(dirs.store()), std::vector<std::string>{});
}

TEST(BuildSnapshotConcurrency, ProjectsWithTheSameNamesKeepTheirContentsApart) {
    ProjectDirs first;
    ProjectDirs second;
    // Both projects hold f0 to f39, but f0 contains "first 0" in one and "second 0" in the other.
    // A capture that mixed them up by name would store the wrong bytes.
    for (int i = 0; i < 40; ++i) {
        make_file(first.project() / "src" / ("f" + std::to_string(i)), "first " + std::to_string(i));
        make_file(second.project() / "src" / ("f" + std::to_string(i)), "second " + std::to_string(i));
    }
    const fs::path store = first.store();
    std::vector<InputSnapshot> results(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            // Even threads (0, 2, 4) capture the first project and odd ones (1, 3, 5) the second,
            // all into the store of the first.
            const SnapshotOptions options = materializing((t % 2 == 0 ? first : second).project(), store);
            const auto captured = capture_snapshot(options, {}, {"src"}, {});
            EXPECT_TRUE(captured) << error_text(captured.error());
            // Each thread writes its own element of a vector that is not resized, so no lock is
            // needed. After a failure the element stays empty and the loop over entries below has
            // nothing to check for it.
            if (captured) results[t] = *captured;
        });
    }
    for (std::thread& thread : threads) thread.join();
    expect_blobs_match_names(store);
    for (const InputSnapshot& snapshot : results) {
        for (const auto& [logical, entry] : snapshot.entries) EXPECT_EQ(sha_of(entry.stored_path), entry.sha256);
    }
    // Three captures of the same project share a tree, so six captures leave two.
    EXPECT_EQ(ZarnTest::list_names(store / "trees").size(), 2U);
    EXPECT_EQ(leftover_stages(store), std::vector<std::string>{});
}

// The child stops inside publication (its staging tree complete but unsealed) and is killed there.
TEST(BuildSnapshotConcurrency, ACaptureKilledMidwayLeavesAUsableStore) {
    ProjectDirs dirs;
    make_file(dirs.project() / "src/a.c", kHello);
    make_file(dirs.project() / "src/b.c", "b");
    const SnapshotOptions options = materializing(dirs.project(), dirs.store());
    // The child reports through "reached" that it has come to the seal. Nothing is ever written to
    // "never", and its write ends stay open, so the child's read neither returns data nor meets
    // end of file.
    int reached[2];
    int never[2];
    ASSERT_EQ(::pipe(reached), 0);
    ASSERT_EQ(::pipe(never), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        Detail::TestHooks hooks;
        hooks.write_seal = [&](const fs::path&) -> Zarn::Result::Result<void> {
            char byte = 1;
            (void)!::write(reached[1], &byte, 1);
            (void)!::read(never[0], &byte, 1);  // blocks until the parent kills this process
            ::_exit(2);
        };
        // Installed after the fork, so the hook exists in the child's memory alone and the
        // parent's capture further down seals its tree in the normal way.
        Detail::ScopedTestHooks installed(std::move(hooks));
        (void)capture_snapshot(options, {}, {"src"}, {});
        ::_exit(3);
    }
    char byte = 0;
    // Waiting for the byte, not for some length of time, fixes the point at which the child dies:
    // inside the hook.
    ASSERT_EQ(::read(reached[0], &byte, 1), 1);
    // SIGKILL cannot be caught, so no destructor or other cleanup runs in the child and its
    // staging files stay as they were.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // The child must be gone before the next capture starts; otherwise the two would run side by
    // side and the test would no longer be about what a dead process leaves behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (const int fd : {reached[0], reached[1], never[0], never[1]}) ::close(fd);

    const auto captured = capture_snapshot(options, {}, {"src"}, {});
    ASSERT_TRUE(captured) << error_text(captured.error());
    // The seal holds the id and a newline. Since the child never got past its own seal, this one
    // comes from the second capture.
    EXPECT_EQ(ZarnTest::read_text(captured->tree_root / ".sealed"), captured->snapshot_id + "\n");
    EXPECT_EQ(ZarnTest::read_text(captured->tree_root / "src/b.c"), "b");
}

// Seeded and bounded: a writer rewrites, creates, deletes and renames files (each new content put in
// place whole) while captures run. Each capture fails with Busy or with the NotFound of a file that
// vanished, or returns a snapshot whose every digest is its blob's and one of the contents written.
TEST(BuildSnapshotConcurrency, StressCapturesOfAChangingProject) {
    ProjectDirs dirs;
    const fs::path directory = dirs.project() / "d";
    std::mutex written_mutex;
    std::set<std::string> written;
    // Needs no lock: the main thread uses it through put() before the writer starts, and from then
    // on the writer alone calls put().
    int next_content = 0;
    auto put = [&](const fs::path& target) {
        const std::string content = "content " + std::to_string(next_content++);
        {
            // The digest is recorded before the file appears in the project. In the opposite order
            // a capture could read new content whose digest is not yet in the set, and the check
            // below would fail wrongly.
            const std::lock_guard lock(written_mutex);
            written.insert(Zarn::Build::Util::sha256_hex(std::string_view(content)));
        }
        // The temporary file lies outside the project, so no capture lists it. The rename swaps it
        // in as a whole, so a reader finds the old content or the new one, never part of it.
        const fs::path temporary = dirs.base() / "incoming";
        ZarnTest::write_text(temporary, content);
        fs::rename(temporary, target);
    };
    // Starts with f0 to f11, while the writer picks from f0 to f15, so its first writes to the
    // last four names create files.
    for (int i = 0; i < 12; ++i) {
        fs::create_directories(directory);
        put(directory / ("f" + std::to_string(i)));
    }

    // Each round grants the writer a few operations, which it makes while that round's capture runs.
    std::mutex budget_mutex;
    std::condition_variable budget_granted;
    int budget = 0;
    bool stop = false;
    std::thread writer([&] {
        // The fixed seed repeats the same sequence of operations in each run; how they fall
        // against the captures still varies.
        std::mt19937 random(20261214);
        std::error_code ignored;  // deleting or renaming a file that is gone already is part of the churn
        while (true) {
            {
                std::unique_lock lock(budget_mutex);
                budget_granted.wait(lock, [&] { return budget > 0 || stop; });
                // With the budget at 0 the wait can only have ended because of stop. Granted work
                // is otherwise finished first, which is why the shutdown below also clears the
                // budget.
                if (budget == 0) return;
                --budget;
            }
            // Both names are drawn for every operation, even when the second goes unused, so each
            // operation takes three numbers from the generator. The lock is already released here,
            // so file work does not hold up the next grant.
            const fs::path file = directory / ("f" + std::to_string(random() % 16));
            const fs::path other = directory / ("f" + std::to_string(random() % 16));
            // Half of the draws write a file, a quarter delete one and a quarter rename one,
            // possibly over an existing file.
            switch (random() % 4) {
                case 0:
                case 1: put(file); break;
                case 2: fs::remove(file, ignored); break;
                default: fs::rename(file, other, ignored); break;
            }
        }
    });

    SnapshotOptions options = materializing(dirs.project(), dirs.store());
    options.max_attempts = 2;
    int succeeded = 0;
    for (int round = 0; round < 40; ++round) {
        {
            const std::lock_guard lock(budget_mutex);
            // Adds 0 to 7 operations, so rounds 0, 8, 16 and so on add none. Whatever the writer
            // has not yet done carries over into later rounds.
            budget += round % 8;
        }
        budget_granted.notify_one();
        const auto captured = capture_snapshot(options, {}, {"d"}, {});
        if (!captured) {
            const int code = captured.error().code;
            EXPECT_TRUE(code == static_cast<int>(SystemErrorCode::Busy) ||
                        code == static_cast<int>(SystemErrorCode::NotFound))
                << error_text(captured.error());
            continue;
        }
        ++succeeded;
        // The writer may be inserting into the set at this moment, so the lock is held for the
        // whole check.
        const std::lock_guard lock(written_mutex);
        for (const auto& [logical, entry] : captured->entries) {
            // Checks against all contents ever written, not the current ones, because the file may
            // have been replaced since it was captured.
            EXPECT_TRUE(written.contains(entry.sha256)) << logical;
            EXPECT_EQ(sha_of(entry.stored_path), entry.sha256) << logical;
            EXPECT_EQ(sha_of(dirs.store() / "blobs" / entry.sha256.substr(0, 2) / entry.sha256), entry.sha256);
        }
    }
    {
        const std::lock_guard lock(budget_mutex);
        // Both values change under one lock, so the writer stops after at most the operation it
        // has already taken.
        stop = true;
        budget = 0;
    }
    budget_granted.notify_one();
    // The join comes before the store is checked and before the locals that the writer refers to
    // go out of scope.
    writer.join();
    expect_blobs_match_names(dirs.store());
    EXPECT_EQ(leftover_stages(dirs.store()), std::vector<std::string>{});
    // Recorded without a check, since the number of captures that succeed depends on timing.
    RecordProperty("successful_captures", succeeded);
}

}  // namespace
