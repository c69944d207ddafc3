// set_timestamps_nofollow: exact times on the entry itself, range checks and special values.
#include "Zarn/System/Timestamps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::set_timestamps_nofollow;
using ZarnTest::ScratchDir;
using ZarnTest::write_text;

// Sets times on scratch files and links, then reads them back from the file system. lstat_times
// reports the entry itself and stat_times whatever a link leads to, so asking both about one path
// shows which of the two was changed. Both return a Times pair that expect_time compares by
// seconds and nanoseconds. Each test makes its own ScratchDir and shares no files with the others.
// Arguments after the path run as access seconds, access nanoseconds, modification seconds,
// modification nanoseconds.
struct Times {
    timespec atime;
    timespec mtime;
};

// A value-returning function can't use ASSERT, so a failed lstat is recorded and the zeroed struct
// is returned instead of indeterminate fields.
Times lstat_times(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return {st.st_atim, st.st_mtim};
}

Times stat_times(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_atim, st.st_mtim};
}

void expect_time(const timespec& actual, std::int64_t seconds, long nanoseconds) {
    EXPECT_EQ(actual.tv_sec, seconds);
    EXPECT_EQ(actual.tv_nsec, nanoseconds);
}

TEST(FileSystemTimestamps, SetsExactTimesIncludingBeforeTheEpoch) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "f", "x");
    // 999'999'999 is the largest ordinary nanosecond count and 1 the smallest above zero; rounding
    // to microseconds would lose both.
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "f", 1'000'000'000, 999'999'999, 1'700'000'000, 1));
    Times times = lstat_times(scratch / "f");
    expect_time(times.atime, 1'000'000'000, 999'999'999);
    expect_time(times.mtime, 1'700'000'000, 1);

    // Nanoseconds count forward even when seconds are negative: -1 with 5 is 0.999999995 seconds
    // before the epoch, and -86400 is exactly one day before it.
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "f", -1, 5, -86400, 0));
    times = lstat_times(scratch / "f");
    expect_time(times.atime, -1, 5);
    expect_time(times.mtime, -86400, 0);
}

TEST(FileSystemTimestamps, ActsOnTheLinkNotItsTarget) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "target", "x");
    // The target gets distinct times first, so a later change made through the link would show.
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "target", 100, 0, 200, 0));
    fs::create_symlink(scratch / "target", scratch / "link");
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");

    ASSERT_TRUE(set_timestamps_nofollow(scratch / "link", 300, 3, 400, 4));
    // The link is checked before stat follows it, because following a link can itself update the
    // link's access time.
    expect_time(lstat_times(scratch / "link").atime, 300, 3);
    expect_time(lstat_times(scratch / "link").mtime, 400, 4);
    expect_time(stat_times(scratch / "link").atime, 100, 0);
    expect_time(stat_times(scratch / "link").mtime, 200, 0);

    // Its target was never created, so a call that followed the link would fail here.
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "dangling", 500, 0, 600, 0));
    expect_time(lstat_times(scratch / "dangling").mtime, 600, 0);
}

TEST(FileSystemTimestamps, SpecialNanosecondValues) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "f", "x");
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "f", 100, 1, 200, 2));
    // UTIME_OMIT leaves the access time at 100 s and 1 ns, and the 999 beside it is ignored.
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "f", 999, UTIME_OMIT, 300, 3));
    expect_time(lstat_times(scratch / "f").atime, 100, 1);
    expect_time(lstat_times(scratch / "f").mtime, 300, 3);

    // Taken before the call as a lower bound. Both sides are whole seconds and may be equal, hence
    // GE below.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(set_timestamps_nofollow(scratch / "f", 5, 0, 5, UTIME_NOW));
    expect_time(lstat_times(scratch / "f").atime, 5, 0);
    EXPECT_GE(lstat_times(scratch / "f").mtime.tv_sec, before);
}

TEST(FileSystemTimestamps, Failures) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "f", "x");
    struct Case {
        fs::path path;
        std::int32_t atime_ns;
        std::int32_t mtime_ns;
        std::int32_t code;
        std::string message;
    };
    const std::string out_of_range = "FileSystem::set_timestamps_nofollow: nanoseconds out of range";
    // Code 1 marks arguments refused up front, while 2 is the errno of the failed system call. On
    // Linux UTIME_NOW is UTIME_OMIT + 1, so UTIME_OMIT + 2 is the first value past both special
    // ones.
    const Case cases[] = {
        {scratch / "f", 1'000'000'000, 0, 1, out_of_range},
        {scratch / "f", -1, 0, 1, out_of_range},
        {scratch / "f", 0, 1'000'000'000, 1, out_of_range},
        {scratch / "f", 0, -1, 1, out_of_range},
        {scratch / "f", 0, UTIME_OMIT + 2, 1, out_of_range},
        {"", 0, 0, 1, "FileSystem::set_timestamps_nofollow: empty path"},
        {scratch / "missing", 0, 0, 2,
         fmt::format(
             "FileSystem::set_timestamps_nofollow: utimensat failed for '{}' (errno=2: No such file or directory)",
             (scratch / "missing").native())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto done = set_timestamps_nofollow(c.path, 1, c.atime_ns, 1, c.mtime_ns);
        // Has to stop the test on success, since the lines below read the error.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(done.error().code, c.code);
        EXPECT_EQ(done.error().message, c.message);
    }
}

}  // namespace
