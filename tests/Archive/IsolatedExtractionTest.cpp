// Isolated extraction: the worker's outcomes, re-verification of what it left, adoption, and
// the clean-up of stage and process group on every road.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ArchiveTestUtil.hpp"
#include "System/Process/ProcStat.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Archive/IsolatedExtraction.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using ZarnTest::fails_with;
using ZarnTest::TarBuilder;

// Calls extract_staged_isolated with the real worker or with a stub that misbehaves in a chosen
// way, then checks the returned tree or error, the files left behind and the processes still
// running. The fixture packs one archive, stub() or real_worker() supplies the options, and
// extract() makes the call. Afterwards expect_clean_parent() looks for leftover stages and for
// live members of the worker's process group. That last check rests on pid files in the parent
// directory, which lie outside the stage and so survive its removal. The tests also change
// process-wide state, namely the umask and the environment, and put it back.
const fs::path kWorker = fs::path(ZARN_BIN_DIR) / "zarn-extraction-worker";
const fs::path kStub = fs::path(ZARN_BIN_DIR) / "archive_stub_worker";
// Starts the errors that the call raises itself; those from checking the inventory or the tree
// start with "Archive: " instead.
const std::string kPrefix = "Archive::extract_staged_isolated: ";

// The state of a process; nothing once it is gone (it may go while its record is read).
std::optional<Zarn::Process::Detail::ProcStatFields> proc_stat(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char record[4096];
    const ssize_t got = ::read(fd, record, sizeof record);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    return Zarn::Process::Detail::parse_proc_stat(std::string_view(record, static_cast<std::size_t>(got)));
}

// A zombie ('Z') or dead ('X') process can no longer run code or write files, so it counts as
// gone, just like one without a record.
bool alive(const std::optional<Zarn::Process::Detail::ProcStatFields>& fields) {
    return fields && fields->state != 'Z' && fields->state != 'X';
}

// Whether some process of group `pgid` is still running (zombies do not count).
bool group_has_live_member(long long pgid) {
    // The smart pointer closes the directory on the early return inside the loop as well.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        // Process directories in /proc have names made of digits alone; the rest is not about one
        // process.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = proc_stat(name);
        if (alive(fields) && fields->process_group == pgid) return true;
    }
    return false;
}

std::vector<std::string> stages_in(const fs::path& parent) {
    std::vector<std::string> names;
    // Iterating over a missing directory would throw, and a parent that was never created simply
    // has no stages.
    if (!fs::exists(parent)) return names;
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".zarn-stage-")) names.push_back(name);
    }
    return names;
}

std::string text_of(const fs::path& path) { return ZarnTest::to_string(ZarnTest::read_file(path)); }

// Every path below `root` with its kind, mode and content, for comparing two published trees.
std::map<std::string, std::string> describe_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // Paths relative to the root serve as keys, so trees published under different parents
        // compare equal.
        const std::string rel = fs::relative(entry.path(), root).string();
        // The raw st_mode includes the file type bits, so a file and a directory with equal
        // permissions still differ. Content is added for regular files alone.
        tree[rel] = fmt::format("{:o} {}", info.st_mode, entry.is_regular_file() ? text_of(entry.path()) : "");
    }
    return tree;
}

class ArchiveIsolated : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fixes the modes of new files and directories whatever umask the test program was started
        // with. The umask belongs to the whole process, so TearDown restores the old one.
        previous_umask_ = ::umask(022);
        fs::create_directories(parent_);
        fs::create_directories(stubs_);
        // Six entries with 6 + 5 + 6 + 10 = 27 bytes of content. The directories p and p/q have no
        // entries of their own and exist just through c.txt, and "e" stays empty.
        ZarnTest::write_file(archive_, TarBuilder()
                                           .file("a.txt", "alpha\n")
                                           .directory("d")
                                           .file("d/b.txt", "beta\n")
                                           .directory("e")
                                           .file("p/q/c.txt", "gamma\n")
                                           .file("run.sh", "#!/bin/sh\n", 0755)
                                           .finish());
    }
    void TearDown() override { ::umask(previous_umask_); }

    // Options running the stub under `behaviour` (a symlink named after it).
    IsolationOptions stub(const std::string& behaviour) {
        const fs::path link = stubs_ / behaviour;
        // A test may ask for the same behaviour twice, and creating an existing link would throw.
        // symlink_status looks at the link itself rather than at the program behind it.
        if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(kStub, link);
        IsolationOptions options;
        options.worker_executable = link;
        options.timeout_ms = 30000;
        return options;
    }

    static IsolationOptions real_worker() {
        IsolationOptions options;
        options.worker_executable = kWorker;
        options.timeout_ms = 30000;
        return options;
    }

    Zarn::Result::Result<StagedTree> extract(const IsolationOptions& options) {
        return extract_staged_isolated(archive_, parent_, options);
    }

    // The worker pid the stub recorded; its group is the worker's process group.
    long long worker_pid() const { return std::stoll(text_of(parent_ / "worker.pid")); }

    // Checks the group only if a stub has recorded its pid. After a failed spawn, for example,
    // there is no such file and the leftover stages are all there is to check.
    void expect_clean_parent() const {
        EXPECT_TRUE(stages_in(parent_).empty());
        if (fs::exists(parent_ / "worker.pid")) {
            EXPECT_FALSE(group_has_live_member(worker_pid()));
        }
    }

    // The paths below are built from dir_, so it must be declared before them.
    Zarn::FileSystem::TempDir dir_{"archive_isolated_"};
    fs::path parent_ = dir_ / "P";
    fs::path stubs_ = dir_ / "stubs";
    fs::path archive_ = dir_ / "in.tar";
    mode_t previous_umask_ = 0;
};

TEST_F(ArchiveIsolated, MatchesInProcessStagedExtraction) {
    auto isolated = extract(real_worker()).value();
    // The second extraction gets its own parent, so both trees can be published under the same
    // name and then compared.
    auto in_process = extract_staged(archive_, dir_ / "Q", {}).value();
    EXPECT_EQ(isolated.inventory(), in_process.inventory());
    EXPECT_EQ(isolated.entries(), in_process.entries());
    EXPECT_EQ(isolated.bytes(), in_process.bytes());
    EXPECT_EQ(isolated.entries(), 6U);
    EXPECT_EQ(isolated.bytes(), 27U);
    // The id holds the pid of this process, not the worker's: the caller allocates the stage.
    EXPECT_TRUE(isolated.staging_id().starts_with(".zarn-stage-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(isolated.tree_path(), isolated.staging_root() / "tree");

    const auto published = isolated.publish("out").value();
    ASSERT_TRUE(in_process.publish("out"));
    EXPECT_EQ(published.status, PublishDurability::Durable);
    EXPECT_EQ(published.published_path, parent_ / "out");
    EXPECT_EQ(published.entries, 6U);
    EXPECT_EQ(describe_tree(parent_ / "out"), describe_tree(dir_ / "Q" / "out"));
    EXPECT_TRUE(stages_in(parent_).empty());
    // Publishing uses the tree up, so a second attempt is refused even under a new name.
    EXPECT_EQ(isolated.publish("again").error().code, static_cast<int>(Code::InvalidState));
}

TEST_F(ArchiveIsolated, RefusesOptionsBeforeAllocatingAStage) {
    IsolationOptions no_worker = real_worker();
    no_worker.worker_executable.clear();
    IsolationOptions no_time = real_worker();
    no_time.timeout_ms = 0;
    IsolationOptions negative_time = real_worker();
    negative_time.timeout_ms = -5;
    IsolationOptions bad_limits = real_worker();
    bad_limits.limits.max_file_bytes = 0;
    // This parent does not exist yet. If it is still absent at the end, the options were refused
    // before anything was created.
    const fs::path fresh = dir_ / "fresh";
    const std::vector<std::pair<IsolationOptions, std::string>> cases = {
        {no_worker, kPrefix + "worker_executable is required"},
        {no_time, kPrefix + "timeout must be positive"},
        {negative_time, kPrefix + "timeout must be positive"},
        {bad_limits, "Archive::ReadLimits: limits must be non-zero unless allow_zero_entries is explicitly enabled"},
    };
    for (const auto& [options, message] : cases) {
        EXPECT_TRUE(fails_with(extract_staged_isolated(archive_, fresh, options), Code::InvalidArgument, message));
    }
    EXPECT_FALSE(fs::exists(fresh));
}

struct WorkerCase {
    std::string behaviour;
    Code code;
    std::string message;  // exact, or the start when `prefix_only`
    bool prefix_only = false;
};

TEST_F(ArchiveIsolated, JudgesTheWorkersEndAndCleansUp) {
    const std::string failed = kPrefix + "worker failed ";
    // A worker killed by a signal has no exit status, hence code=-1 with the signal number, while
    // a normal exit shows signal=0. Of the exit statuses here, 42 alone becomes LimitExceeded. The
    // worker's stderr is folded into one line: in "two-lines" the newline becomes "; " and the tab
    // is written as a backslash and a t. Opening a FIFO for reading normally blocks until a writer
    // comes, so "inventory-fifo" also shows that the call does not hang.
    const std::vector<WorkerCase> cases = {
        {"no-inventory", Code::IoError, kPrefix + "missing inventory: No such file or directory"},
        {"sigkill", Code::WorkerFailed, failed + "(exited=false, code=-1, signal=9)", true},
        {"sigsegv", Code::WorkerFailed, failed + "(exited=false, code=-1, signal=11)", true},
        {"exit-42", Code::LimitExceeded, failed + "(exited=true, code=42, signal=0): stub exit 42"},
        {"exit-3", Code::WorkerFailed, failed + "(exited=true, code=3, signal=0): stub exit 3"},
        {"exit-4", Code::WorkerFailed, failed + "(exited=true, code=4, signal=0): stub exit 4"},
        {"exit-5", Code::WorkerFailed, failed + "(exited=true, code=5, signal=0): stub exit 5"},
        {"two-lines", Code::WorkerFailed, failed + "(exited=true, code=5, signal=0): first; \\tsecond"},
        {"inventory-fifo", Code::PolicyViolation, kPrefix + "inventory is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Removes the previous case's pid file, so that finding one below proves that this stub
        // really started.
        fs::remove(parent_ / "worker.pid");
        const auto result = extract(stub(c.behaviour));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, Zarn::Result::kArchiveDomain);
        EXPECT_EQ(result.error().code, static_cast<int>(c.code));
        if (c.prefix_only) {
            EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_TRUE(fs::exists(parent_ / "worker.pid"));
        expect_clean_parent();
    }
}

TEST_F(ArchiveIsolated, TimeOutAndStopTerminateTheWorker) {
    IsolationOptions slow = stub("sleep");
    // Far below the 30 seconds that stub() sets, so the sleeping worker is certain to be cut off
    // by the time-out.
    slow.timeout_ms = 200;
    EXPECT_TRUE(fails_with(extract(slow), Code::DeadlineExceeded, kPrefix + "worker timed out"));
    expect_clean_parent();

    // The stopper takes this file as the sign that the worker runs; one left from the time-out
    // case would make it stop too early.
    fs::remove(parent_ / "worker.pid");
    std::stop_source stop;
    IsolationOptions stoppable = stub("sleep");
    stoppable.stop = stop.get_token();
    // The wait lasts at least 2000 * 5 ms = 10 s if no pid file appears, and then the stop is
    // requested anyway, so the test cannot hang here.
    std::jthread stopper([&] {
        // Bounded wait for the worker to start (it writes its pid first).
        for (int i = 0; i < 2000 && !fs::exists(parent_ / "worker.pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.request_stop();
    });
    EXPECT_TRUE(fails_with(extract(stoppable), Code::Cancelled, kPrefix + "cancelled"));
    stopper.join();
    expect_clean_parent();
}

TEST_F(ArchiveIsolated, RefusesWhatATamperingWorkerLeft) {
    const std::string rejected = "Archive: parent verification rejected ";
    const std::string missing = "Archive: staged tree missing entries declared in inventory";
    // Things that should not be there, such as extra entries, links, special files or set-id bits,
    // are PolicyViolation. Things that are absent or have the wrong size compared with the
    // inventory are Corrupt.
    const std::vector<WorkerCase> cases = {
        {"extra-file", Code::PolicyViolation, "Archive: unexpected file in staged tree 'd/extra.txt'"},
        {"extra-dir", Code::PolicyViolation, "Archive: unexpected directory in staged tree 'd/extra-dir'"},
        {"symlink", Code::PolicyViolation, rejected + "symlink in staged tree"},
        {"hardlink", Code::PolicyViolation, rejected + "hardlink in staged tree"},
        {"fifo", Code::PolicyViolation, rejected + "special file in staged tree"},
        {"setuid-file", Code::PolicyViolation, rejected + "set-id mode in staged tree"},
        {"setgid-file", Code::PolicyViolation, rejected + "set-id mode in staged tree"},
        {"setuid-dir", Code::PolicyViolation, rejected + "set-id mode in staged tree"},
        {"setgid-dir", Code::PolicyViolation, rejected + "set-id mode in staged tree"},
        {"wrong-size", Code::Corrupt, "Archive: staged file size disagrees with inventory or exceeds limit"},
        {"missing-file", Code::Corrupt, missing},
        {"missing-dir", Code::Corrupt, missing},
        {"missing-prefix", Code::Corrupt, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        EXPECT_TRUE(fails_with(extract(stub(c.behaviour)), c.code, c.message));
        expect_clean_parent();
    }
}

TEST_F(ArchiveIsolated, ToleratesOnlyTheSetGidBitAParentDirectoryPropagates) {
    // On Linux, a directory created inside a set-gid directory inherits the bit, so an honest
    // worker's directories carry it without any chmod.
    ASSERT_EQ(::chmod(parent_.c_str(), 02755), 0);
    auto tree = extract(stub("honest")).value();
    struct stat info {};
    // Confirms the precondition: without the inherited bit, the acceptance tested here would show
    // nothing.
    ASSERT_EQ(::stat((tree.tree_path() / "d").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_ISGID, 0U) << "the kernel propagates the bit to new directories";
    // The same stub is refused when the parent has no set-gid bit; here the bit is what the kernel
    // would have set anyway.
    tree = extract(stub("setgid-dir")).value();
    // Set-uid is not inherited from the parent, and regular files do not inherit set-gid, so
    // neither case can be explained by the parent and both stay refused.
    EXPECT_TRUE(fails_with(extract(stub("setuid-dir")), Code::PolicyViolation,
                           "Archive: parent verification rejected set-id mode in staged tree"));
    EXPECT_TRUE(fails_with(extract(stub("setgid-file")), Code::PolicyViolation,
                           "Archive: parent verification rejected set-id mode in staged tree"));
}

TEST_F(ArchiveIsolated, WorkerGetsNoneOfTheCallersEnvironment) {
    ZarnTest::ScopedEnv secret("QEL_REGISTRY_ADMIN_PASSWORD", std::string("hunter2"));
    // The message is compared as a whole, so a single variable printed before "env-end" would make
    // the test fail.
    EXPECT_TRUE(fails_with(extract(stub("print-env")), Code::WorkerFailed,
                           kPrefix + "worker failed (exited=true, code=5, signal=0): env-end"));
}

TEST_F(ArchiveIsolated, EndsTheWorkersGroupBeforeVerifying) {
    // The extraction succeeds although a second process outlives the worker's own work; that
    // process must be gone by the time the call returns.
    auto tree = extract(stub("lingering")).value();
    const std::string lingerer = text_of(parent_ / "lingerer.pid");
    EXPECT_FALSE(alive(proc_stat(lingerer))) << "the lingerer outlived the call";
    EXPECT_FALSE(group_has_live_member(worker_pid()));
    // Past the lingerer's delay nothing has been added to the adopted tree.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(fs::exists(tree.tree_path() / "late.txt"));
    // Looks once more after publishing, since a late write could also reach the tree under its new
    // name.
    ASSERT_TRUE(tree.publish("out"));
    EXPECT_FALSE(fs::exists(parent_ / "out" / "late.txt"));
}

TEST_F(ArchiveIsolated, VerifiesOnlyAfterTheWorkersGroupHasEnded) {
    // This lingerer writes its file when it is told to end: the verification must see it.
    EXPECT_TRUE(fails_with(extract(stub("lingering-on-term")), Code::PolicyViolation,
                           "Archive: unexpected file in staged tree 'late.txt'"));
    EXPECT_FALSE(alive(proc_stat(text_of(parent_ / "lingerer.pid"))));
    expect_clean_parent();
}

TEST_F(ArchiveIsolated, CapsTheWorkersOutputWithoutFailing) {
    // Too much output is not an error in itself: with a successful exit the tree is still adopted.
    auto tree = extract(stub("huge-stderr-ok"));
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->entries(), 6U);

    const auto refused = extract(stub("huge-stderr"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<int>(Code::WorkerFailed));
    EXPECT_TRUE(refused.error().message.starts_with(kPrefix + "worker failed (exited=true, code=5, signal=0): eee"));
    // The error message is cut to 1024 bytes in all, prefix included, and the truncated flag
    // records the cut.
    EXPECT_EQ(refused.error().message.size(), 1024U);
    EXPECT_TRUE(refused.error().truncated);
}

TEST_F(ArchiveIsolated, PassesLimitsToTheWorkerAndAppliesThemToWhatItLeft) {
    IsolationOptions memory = real_worker();
    // No process fits into one byte of memory, so the worker's own check must fire. Its status 42
    // comes back as LimitExceeded with the worker's text attached.
    memory.max_rss_bytes = 1;
    EXPECT_TRUE(fails_with(extract(memory), Code::LimitExceeded,
                           kPrefix + "worker failed (exited=true, code=42, signal=0): "
                                     "Archive: decoder exceeded configured RSS limit"));
    expect_clean_parent();

    IsolationOptions few = real_worker();
    // One less than the six entries of the archive.
    few.limits.max_entries = 5;
    EXPECT_TRUE(fails_with(extract(few), Code::LimitExceeded,
                           kPrefix + "worker failed (exited=true, code=42, signal=0): "
                                     "Archive::Reader: entry count exceeds limit"));

    // The worker keeps its default path bounds; the caller's stricter ones refuse the inventory.
    IsolationOptions shallow = real_worker();
    // p/q/c.txt has three components. The message lacks "worker failed" because the worker
    // succeeded and the caller refused its inventory.
    shallow.limits.max_path_components = 2;
    EXPECT_TRUE(fails_with(extract(shallow), Code::LimitExceeded, "Archive: path exceeds 2 components: 'p/q/c.txt'"));
    expect_clean_parent();

    // A stub need not honour the limits it is given, so this shows the caller applying the
    // metadata limit to the inventory file by itself.
    IsolationOptions small_metadata = stub("big-inventory");
    small_metadata.limits.max_metadata_bytes = 4096;
    EXPECT_TRUE(fails_with(extract(small_metadata), Code::LimitExceeded, kPrefix + "inventory exceeds metadata limit"));
    expect_clean_parent();

    IsolationOptions no_exec = real_worker();
    no_exec.preserve_exec = false;
    auto tree = extract(no_exec).value();
    struct stat info {};
    ASSERT_EQ(::stat((tree.tree_path() / "run.sh").c_str(), &info), 0);
    // run.sh is packed as 0755 and loses its execute bits. The mask 07777 drops the file type but
    // keeps set-id and sticky bits, so these must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0644U);
}

TEST_F(ArchiveIsolated, FlushesTheVerifiedTreeAndFailsWithThatFlush) {
    // The faults are this thread's: the worker flushes as usual, the caller's flush of its tree is faulted.
    {
        // The inner block ends this fault before the next guard sets another.
        ArchiveFaultGuard fault(FaultPoint::StageSyncFailure);
        EXPECT_TRUE(
            fails_with(extract(real_worker()), Code::IoError, "Archive: parent verify fsync file: Input/output error"));
        expect_clean_parent();
    }
    // A file system that does not support syncfs must not make the extraction fail, and the tree
    // is still complete.
    ArchiveFaultGuard fault(FaultPoint::StageSyncfsUnsupported);
    auto tree = extract(real_worker());
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->entries(), 6U);
    EXPECT_EQ(text_of(tree->tree_path() / "p" / "q" / "c.txt"), "gamma\n");
}

TEST_F(ArchiveIsolated, AcceptsTheLargestTimeOut) {
    IsolationOptions forever = real_worker();
    // Adding this many milliseconds to the current time would overflow a clock with finer ticks
    // and could give a deadline in the past.
    forever.timeout_ms = INT64_MAX;
    auto tree = extract(forever);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->entries(), 6U);
}

TEST_F(ArchiveIsolated, ReportsSpawnFailureAndARetryableCleanup) {
    IsolationOptions absent = real_worker();
    absent.worker_executable = dir_ / "no-such-worker";
    const auto spawn_failed = extract(absent);
    ASSERT_FALSE(spawn_failed);
    EXPECT_EQ(spawn_failed.error().code, static_cast<int>(Code::WorkerFailed));
    EXPECT_TRUE(spawn_failed.error().message.starts_with(kPrefix + "spawn failed: Process::spawn: exec failed"))
        << spawn_failed.error().message;
    // Must be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(spawn_failed.error().cause, nullptr) << "the spawn's own error stays below the worker's";
    EXPECT_TRUE(spawn_failed.error().cause->message.starts_with("Process::spawn: exec failed"));
    expect_clean_parent();

    {
        // Two failures meet here: the missing inventory ends the extraction, then removing the
        // stage fails too. The clean-up failure becomes the reported error, as the caller has to
        // act on it, and the first one is kept as its cause.
        ArchiveFaultGuard fault(FaultPoint::StageCleanupFailure);
        const auto result = extract(stub("no-inventory"));
        ASSERT_FALSE(result);
        const auto stages = stages_in(parent_);
        // The message has to name the stage that was really left behind, so there must be exactly
        // one to compare with.
        ASSERT_EQ(stages.size(), 1U);
        EXPECT_EQ(result.error().message, "staging cleanup failed (retryable staging_id=" + stages[0] + ")");
        EXPECT_EQ(result.error().code, static_cast<int>(Code::IoError));
        ASSERT_NE(result.error().cause, nullptr);
        EXPECT_EQ(result.error().cause->message, kPrefix + "missing inventory: No such file or directory");
    }
    // The guard's block has ended, so removal works again. An age of zero seconds lets the stage
    // just left behind count as stale, and the result of 1 shows that it was removed.
    EXPECT_EQ(cleanup_stale_staging(parent_, std::chrono::seconds(0)).value(), 1U);
}

}  // namespace
