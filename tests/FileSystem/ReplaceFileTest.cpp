// replace_file and atomic_symlink_swap: phases, injected and real failures, concurrency.
#include "Zarn/System/ReplaceFile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "Zarn/System/FileSystemDetail.hpp"
#include "support/CapturedLog.hpp"
#include "FileSystem/FixedEntropy.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::atomic_symlink_swap;
using Zarn::FileSystem::replace_file;
using Zarn::FileSystem::ReplaceDurability;
using Zarn::FileSystem::ReplaceOptions;
using Zarn::FileSystem::ReplacePhase;
using ZarnTest::as_bytes;
using ZarnTest::errno_suffix;
using ZarnTest::FixedEntropy;
using ZarnTest::list_names;
using ZarnTest::mode_of;
using ZarnTest::names_containing;
using ZarnTest::read_text;
using ZarnTest::ScopedUmask;
using ZarnTest::ScratchDir;
using ZarnTest::write_text;

// The hook runs at the start of each phase and records its number. Durable goes through 0 to 5,
// while None leaves out 3 and 5. Each case starts from an existing target with other contents and
// another mode, so nothing of the old file may show through.
TEST(FileSystemReplaceFile, RunsPhasesInOrderAndWritesExactlyTheData) {
    struct Case {
        ReplaceDurability durability;
        std::uint32_t mode;
        mode_t umask;
        // The requested mode passes through the umask as for any newly created file: 0666 with
        // umask 027 gives 0640.
        mode_t expected_mode;
        std::string data;
        std::vector<int> phases;
    };
    // The second case has a NUL inside its 7 bytes and the third has no data at all, so neither a
    // string length nor an empty buffer may change what is written. The value 7 lies outside the
    // cases used elsewhere and must behave like None, with the shorter phase list.
    const Case cases[] = {
        {ReplaceDurability::Durable, 0644, 022, 0644, "new contents", {0, 1, 2, 3, 4, 5}},
        {ReplaceDurability::None, 0666, 027, 0640, std::string("bin\0ary", 7), {0, 1, 2, 4}},
        {ReplaceDurability::Durable, 0600, 022, 0600, "", {0, 1, 2, 3, 4, 5}},
        {static_cast<ReplaceDurability>(7), 0644, 022, 0644, "odd durability acts as None", {0, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        ScratchDir scratch("zarn_fs_");
        ScopedUmask umask(c.umask);
        const fs::path target = scratch / "target";
        // The old text is longer than the data of each case, so an overwrite in place without
        // truncation would leave a visible tail.
        write_text(target, "old contents that are longer");
        // None of the expected modes is 0755, so a replacement that kept the mode of the old file
        // would fail the check below.
        ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
        std::vector<int> seen;
        auto done = replace_file(target, as_bytes(c.data),
                                 {c.durability, c.mode, [&](ReplacePhase phase) -> std::optional<int> {
                                      seen.push_back(static_cast<int>(phase));
                                      // An empty optional lets the phase go on; a value would be
                                      // taken as the errno of an injected failure.
                                      return std::nullopt;
                                  }});
        ASSERT_TRUE(done) << done.error().error.message;
        EXPECT_EQ(seen, c.phases);
        EXPECT_EQ(read_text(target), c.data);
        EXPECT_EQ(mode_of(target), c.expected_mode);
        // The target must be the only entry left, which shows that the temporary file was renamed
        // and not copied.
        EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"target"});
    }
}

// The rename acts on the name in the directory and does not follow it, so the link becomes a
// regular file and the file it pointed to keeps its contents.
TEST(FileSystemReplaceFile, ReplacesSymlinkNotItsTarget) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "pointee", "pointee stays");
    fs::create_symlink(scratch / "pointee", scratch / "link");
    ASSERT_TRUE(replace_file(scratch / "link", as_bytes("regular now"), {}));
    // symlink_status looks at the entry itself. A plain status call would follow a surviving link
    // to its regular target and pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch / "link")));
    EXPECT_EQ(read_text(scratch / "link"), "regular now");
    EXPECT_EQ(read_text(scratch / "pointee"), "pointee stays");
}

// A bare name has an empty parent path, which has to be taken as the current directory both for
// the temporary file and for the durable steps.
TEST(FileSystemReplaceFile, TargetWithoutDirectoryPartLandsInCurrentDirectory) {
    ScratchDir scratch("zarn_fs_");
    const fs::path previous = fs::current_path();
    fs::current_path(scratch.path());
    auto done = replace_file("plain", as_bytes("here"), {ReplaceDurability::Durable, 0644, {}});
    // The current directory belongs to the whole process, so it is restored before the ASSERT,
    // which would otherwise return and leave later tests inside a removed directory.
    fs::current_path(previous);
    ASSERT_TRUE(done) << done.error().error.message;
    EXPECT_EQ(read_text(scratch / "plain"), "here");
}

TEST(FileSystemReplaceFile, LogsTheCommit) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::CapturedLog log;
    ASSERT_TRUE(replace_file(scratch / "t", as_bytes("12345"), {}));
    EXPECT_EQ(log.messages("FileSystem"), std::vector<std::string>{fmt::format("replace_file: '{}' committed (5 bytes)",
                                                                               (scratch / "t").native())});
}

// Six phases with three errno values give 18 runs, each in its own directory. Up to phase 4 a
// fault must leave the old file in place; at phase 5 the new file is already visible, so the
// failure only says that its durability is unknown.
TEST(FileSystemReplaceFile, InjectedFaultsInEveryPhase) {
    struct Errno {
        int value;
        std::int32_t code;  // outside phase 5
    };
    const Errno errnos[] = {{EIO, 11}, {ENOSPC, 11}, {EACCES, 3}};
    for (int phase = 0; phase <= 5; ++phase) {
        for (const auto& injected : errnos) {
            SCOPED_TRACE(fmt::format("phase {} errno {}", phase, injected.value));
            ScratchDir scratch("zarn_fs_");
            const fs::path target = scratch / "target";
            write_text(target, "old");
            auto done = replace_file(target, as_bytes("new"),
                                     {ReplaceDurability::Durable, 0644, [&](ReplacePhase at) -> std::optional<int> {
                                          // The hook fails the chosen phase alone, so the phases
                                          // before it run for real and leave something to clean
                                          // up.
                                          if (static_cast<int>(at) == phase) return injected.value;
                                          return std::nullopt;
                                      }});
            ASSERT_FALSE(done);
            // Phase 5 comes after the rename. From there the error code is 13 whatever the errno
            // was: EACCES gives 3 in phase 4 but 13 in phase 5.
            const bool committed = phase == 5;
            EXPECT_EQ(static_cast<int>(done.error().phase), phase);
            EXPECT_EQ(done.error().error.code, committed ? 13 : injected.code);
            EXPECT_EQ(done.error().error.domain, Zarn::Result::kSystemDomain);
            // The original errno stays available in system_error even where the code has been
            // replaced by 13.
            EXPECT_EQ(done.error().error.system_error, std::error_code(injected.value, std::generic_category()));
            EXPECT_EQ(done.error().error.message, fmt::format("FileSystem::replace_file: injected fault for '{}'{}",
                                                              target.native(), errno_suffix(injected.value)));
            EXPECT_EQ(done.error().committed, committed);
            EXPECT_EQ(done.error().durability_unknown, committed);
            EXPECT_EQ(read_text(target), committed ? "new" : "old");
            // No temporary file may remain after a fault in any phase, whether it was not yet
            // created, half written or already renamed.
            EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"target"});
        }
    }
}

// The empty path alone would fail with the missing filename message. Getting the injected message
// instead shows that the hook is asked before the path is examined. The hook returns EIO for
// whichever phase asks, so the reported phase also shows that Prepare comes first.
TEST(FileSystemReplaceFile, FaultInPrepareComesBeforeArgumentChecks) {
    auto done = replace_file("", as_bytes("x"), {ReplaceDurability::None, 0644, [](ReplacePhase) { return EIO; }});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().phase, ReplacePhase::Prepare);
    EXPECT_EQ(done.error().error.message, "FileSystem::replace_file: injected fault for ''" + errno_suffix(EIO));
}

TEST(FileSystemReplaceFile, RealFailures) {
    ScratchDir scratch("zarn_fs_");
    fs::create_directory(scratch / "a_directory");
    // The temporary name is a dot, the target name, the ten characters of .zarn_tmp_ and 16 hex
    // digits. With 229 characters that makes 1 + 229 + 10 + 16 = 256, one more than the usual
    // limit of 255 for a name, although the target name itself would fit.
    const std::string long_name(229, 'n');
    struct Case {
        fs::path path;
        ReplacePhase phase;
        std::int32_t code;
        std::string message;
    };
    // The directory case gets as far as the rename, so a finished temporary file has to be removed
    // again. A trailing slash leaves no filename and counts as a missing one, while a final .. is
    // a filename but not one that can be replaced.
    const Case cases[] = {
        {scratch / "a_directory", ReplacePhase::Rename, 1,
         fmt::format("FileSystem::replace_file: rename failed for '{}'{}", (scratch / "a_directory").native(),
                     errno_suffix(EISDIR))},
        {scratch / long_name, ReplacePhase::CreateTemp, 1,
         fmt::format("FileSystem::replace_file: cannot create temp in '{}'{}", scratch.path().native(),
                     errno_suffix(ENAMETOOLONG))},
        {scratch.path().string() + "/", ReplacePhase::Prepare, 1,
         "FileSystem::replace_file: empty path or missing filename"},
        {"", ReplacePhase::Prepare, 1, "FileSystem::replace_file: empty path or missing filename"},
        {scratch / "a_directory" / "..", ReplacePhase::Prepare, 1, "FileSystem::replace_file: invalid target filename"},
        {scratch / "missing" / "t", ReplacePhase::Prepare, 2,
         fmt::format("FileSystem::replace_file: cannot open parent '{}'{}", (scratch / "missing").native(),
                     errno_suffix(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto done = replace_file(c.path, as_bytes("data"), {});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().phase, c.phase);
        EXPECT_EQ(done.error().error.code, c.code);
        EXPECT_EQ(done.error().error.message, c.message);
        // None of these failures gets past the rename, so both flags have to stay false.
        EXPECT_FALSE(done.error().committed);
        EXPECT_FALSE(done.error().durability_unknown);
    }
    // All cases share one directory, so a single check at the end finds a temporary file left by
    // any of them.
    EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"a_directory"});
    EXPECT_TRUE(fs::is_empty(scratch / "a_directory"));
}

// With the entropy fixed at 0xfeed each attempt builds the same name, which the squatter already
// holds, so retrying cannot help and the loop has to end with EEXIST.
TEST(FileSystemReplaceFile, ThirtyTwoNameCollisionsExhaustTempNames) {
    ScratchDir scratch("zarn_fs_");
    FixedEntropy fixed(0xfeed);
    write_text(scratch / ".t.zarn_tmp_000000000000feed", "squatter");
    write_text(scratch / "t", "old");
    auto done = replace_file(scratch / "t", as_bytes("new"), {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().phase, ReplacePhase::CreateTemp);
    EXPECT_EQ(done.error().error.code, 4);
    EXPECT_EQ(done.error().error.message, "FileSystem::replace_file: exhausted temp names" + errno_suffix(EEXIST));
    EXPECT_EQ(read_text(scratch / "t"), "old");
    // The squatter must survive: cleaning up after a failure may only remove a file that this call
    // created itself.
    EXPECT_EQ(read_text(scratch / ".t.zarn_tmp_000000000000feed"), "squatter");
}

// Eight threads replace the same target 20 times each. Which one wins is left open; the final file
// must be one complete payload, and no call may fail because of the others.
TEST(FileSystemReplaceFile, ConcurrentWritersLeaveExactlyOneWholeVersion) {
    ScratchDir scratch("zarn_fs_");
    const fs::path target = scratch / "shared";
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::string> payloads;
    // Each payload has its own letter and its own length, from 65536 to 65543 bytes; thread 3
    // writes 65539 times the letter d. A mixed or shortened file therefore equals none of them.
    for (int i = 0; i < kThreads; ++i) payloads.emplace_back(64 * 1024 + i, static_cast<char>('a' + i));
    // The latch holds the threads back until all eight are running, so that their rounds overlap.
    std::latch start(kThreads);
    // Each thread writes only to its own slot, so no lock is needed. The strings are read after
    // the block below has joined the threads.
    std::vector<std::string> failures(kThreads);
    {
        // Leaving the enclosing block destroys the vector and joins the writers; the checks that
        // follow rely on this.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kThreads; ++i) {
            writers.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    auto done = replace_file(target, as_bytes(payloads[i]), {ReplaceDurability::None, 0644, {}});
                    if (!done) failures[i] = done.error().error.message;
                }
            });
        }
    }
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    const std::string final_contents = read_text(target);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), final_contents), payloads.end());
    EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"shared"});
}

// The result is the errno value itself, with 0 for success, not -1 with errno set: an open
// directory gives 0 and the closed descriptor gives EBADF.
TEST(FileSystemReplaceFile, FsyncEintrReportsErrno) {
    ScratchDir scratch("zarn_fs_");
    const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Zarn::FileSystem::detail::fsync_eintr(fd), 0);
    ::close(fd);
    EXPECT_EQ(Zarn::FileSystem::detail::fsync_eintr(fd), EBADF);
}

TEST(FileSystemTempEntropy, ConsecutiveValuesDiffer) {
    std::vector<std::uint64_t> values;
    for (int i = 0; i < 64; ++i) values.push_back(Zarn::FileSystem::detail::next_temp_entropy());
    // Sorting brings equal values together, so this finds a repeat anywhere among the 64 values,
    // not just between neighbours in the order of generation.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
}

// The link target x does not exist, so these swaps also show that a dangling link is acceptable.
// Whatever stood at the name, file or link, is replaced by the new link.
TEST(FileSystemSymlinkSwap, ReplacesFileOrLinkWithLink) {
    for (bool existing_is_link : {false, true}) {
        SCOPED_TRACE(existing_is_link);
        ScratchDir scratch("zarn_fs_");
        if (existing_is_link)
            fs::create_symlink("old_target", scratch / "l");
        else
            write_text(scratch / "l", "a regular file");
        // The second round replaces the link made by the first, so both durabilities are tried
        // without resetting the directory.
        for (auto durability : {ReplaceDurability::Durable, ReplaceDurability::None}) {
            auto swapped = atomic_symlink_swap(scratch / "l", "x", durability);
            ASSERT_TRUE(swapped) << swapped.error().message;
            EXPECT_TRUE(fs::is_symlink(scratch / "l"));
            EXPECT_EQ(fs::read_symlink(scratch / "l"), "x");
        }
        EXPECT_TRUE(names_containing(scratch.path(), ".l.zarn_lnk_").empty());
    }
}

TEST(FileSystemSymlinkSwap, Failures) {
    ScratchDir scratch("zarn_fs_");
    fs::create_directory(scratch / "dir");
    struct Case {
        fs::path link;
        fs::path target;
        std::int32_t code;
        std::string message;
    };
    // An empty target, an empty link path and a link path ending in a slash share one message. A
    // name of 229 characters again grows to 256 with the temporary affix. The directory case fails
    // only at the rename, after the temporary link has been made.
    const Case cases[] = {
        {scratch / "l", "", 1, "FileSystem::atomic_symlink_swap: empty link or target path"},
        {"", "x", 1, "FileSystem::atomic_symlink_swap: empty link or target path"},
        {scratch.path().string() + "/", "x", 1, "FileSystem::atomic_symlink_swap: empty link or target path"},
        {scratch / ".", "x", 1, "FileSystem::atomic_symlink_swap: invalid link filename"},
        {scratch / "missing" / "l", "x", 2,
         fmt::format("FileSystem::atomic_symlink_swap: cannot open parent '{}'{}", (scratch / "missing").native(),
                     errno_suffix(ENOENT))},
        {scratch / "dir", "x", 1,
         fmt::format("FileSystem::atomic_symlink_swap: renameat failed for '{}'{}", (scratch / "dir").native(),
                     errno_suffix(EISDIR))},
        {scratch / std::string(229, 'n'), "x", 1,
         fmt::format("FileSystem::atomic_symlink_swap: symlinkat failed in '{}'{}", scratch.path().native(),
                     errno_suffix(ENAMETOOLONG))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto swapped = atomic_symlink_swap(c.link, c.target, ReplaceDurability::Durable);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error().code, c.code);
        EXPECT_EQ(swapped.error().message, c.message);
    }
    // Only the directory made at the start may be left, so the temporary link of the failed rename
    // must have been removed.
    EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"dir"});
}

// The fixed value 7 gives the suffix 0000000000000007 on each attempt. The squatter is a dangling
// link, which still occupies the name: a collision is about the entry, not about what it points
// to.
TEST(FileSystemSymlinkSwap, ThirtyTwoNameCollisionsExhaustLinkNames) {
    ScratchDir scratch("zarn_fs_");
    FixedEntropy fixed(7);
    fs::create_symlink("squatter", scratch / ".l.zarn_lnk_0000000000000007");
    auto swapped = atomic_symlink_swap(scratch / "l", "x", ReplaceDurability::None);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, 4);
    EXPECT_EQ(swapped.error().message,
              "FileSystem::atomic_symlink_swap: exhausted temporary link names" + errno_suffix(EEXIST));
    // The check must not follow links: a wrongly created link to the nonexistent x would look
    // absent to a plain exists call.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "l")));
}

}  // namespace
