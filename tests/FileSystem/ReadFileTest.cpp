// read_file_bounded: the size check before reading and the running bound while reading.
#include "Zarn/System/ReadFile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Zarn/System/SystemError.hpp"
#include "support/CapturedLog.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::read_file_bounded;
using ZarnTest::errno_suffix;
using ZarnTest::ScratchDir;
using ZarnTest::write_text;

// The bound is inclusive: a 20000-byte file passes with a limit of exactly 20000, and an empty
// file passes with a limit of 0. The link case shows that the size check and the read both apply
// to the file behind the link.
TEST(FileSystemReadFile, ReturnsWholeFileUpToTheBound) {
    ScratchDir scratch("zarn_fs_");
    // NULs at offsets 0 and 12345 catch a reader that handles the contents as a C string, which
    // would stop after 0 or 12345 bytes. The later comparison is between std::string values, so
    // all 20000 bytes count.
    std::string with_nuls(20000, 'z');
    with_nuls[0] = '\0';
    with_nuls[12345] = '\0';
    write_text(scratch / "exact", with_nuls);
    write_text(scratch / "empty", "");
    fs::create_symlink(scratch / "exact", scratch / "link");
    struct Case {
        fs::path path;
        std::uint64_t max_bytes;
        std::string expected;
    };
    const Case cases[] = {
        {scratch / "exact", 20000, with_nuls},
        {scratch / "exact", 1 << 20, with_nuls},
        {scratch / "link", 20000, with_nuls},
        {scratch / "empty", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto contents = read_file_bounded(c.path, {c.max_bytes});
        ASSERT_TRUE(contents) << contents.error().message;
        EXPECT_EQ(*contents, c.expected);
    }
}

// Each case pins the domain, code and exact message, and also what is logged. Refusals over the
// limit share code 14 and log no warning, while a failing open or read logs one warning without
// the errno text.
TEST(FileSystemReadFile, Failures) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "one_over", std::string(101, 'x'));
    write_text(scratch / "small", "x");
    fs::create_directory(scratch / "dir");
    struct Case {
        fs::path path;
        std::uint64_t max_bytes;
        std::int32_t code;
        std::string message;
        std::string warning;  // the Warning line logged first, if any
    };
    // The two limit messages tell the two checks apart. With 101 bytes against a limit of 100 the
    // size is known before reading and appears in the message; /dev/zero has no useful size, so
    // the read starts and is stopped later, with no size to report. The directory case gets past
    // the open and fails at the first read with EISDIR, hence the I/O error wording.
    const Case cases[] = {
        {scratch / "missing", 100, 2,
         fmt::format("FileSystem::read_file: cannot open '{}'{}", (scratch / "missing").native(), errno_suffix(ENOENT)),
         fmt::format("read_file: cannot open '{}'", (scratch / "missing").native())},
        {scratch / "one_over", 100, 14,
         fmt::format("FileSystem::read_file: '{}' (101 bytes) exceeds limit (100)", (scratch / "one_over").native()),
         ""},
        {scratch / "small", 0, 14,
         fmt::format("FileSystem::read_file: '{}' (1 bytes) exceeds limit (0)", (scratch / "small").native()), ""},
        {"/dev/zero", 100, 14, "FileSystem::read_file: '/dev/zero' exceeded limit (100)", ""},
        // A /proc file reports size 0, so only the running bound can stop it.
        {"/proc/self/status", 100, 14, "FileSystem::read_file: '/proc/self/status' exceeded limit (100)", ""},
        {scratch / "dir", 100, 1,
         fmt::format("FileSystem::read_file: I/O error reading '{}'{}", (scratch / "dir").native(),
                     errno_suffix(EISDIR)),
         fmt::format("read_file: I/O error reading '{}'", (scratch / "dir").native())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new capture for each case keeps the warnings of one case out of the comparison for the
        // next.
        ZarnTest::CapturedLog log;
        auto contents = read_file_bounded(c.path, {c.max_bytes});
        ASSERT_FALSE(contents);
        EXPECT_EQ(contents.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(contents.error().code, c.code);
        EXPECT_EQ(contents.error().message, c.message);
        const auto warnings = log.messages("FileSystem", Zarn::Log::Level::Warning);
        // Comparing whole vectors also fails on an extra warning; an empty expectation means that
        // no warning may be logged at all.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
}

// A FIFO has no size to check up front: the running bound decides.
TEST(FileSystemReadFile, FifoFedByAThread) {
    struct Case {
        std::size_t fed;
        std::uint64_t max_bytes;
        bool fits;
    };
    // 5000 bytes lie below the limit of 10000 and must come back whole, which needs the reader to
    // go on until end of file. 30000 bytes lie above it, so the reader gives up while data may
    // still be left in the pipe.
    for (const Case c : {Case{5000, 10000, true}, Case{30000, 10000, false}}) {
        SCOPED_TRACE(c.fed);
        ScratchDir scratch("zarn_fs_");
        const fs::path fifo = scratch / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening either end of a FIFO blocks until the other end is opened, so the writer needs
        // its own thread and must be started before the read below. The jthread is declared after
        // the paths it refers to, so it is joined before they are destroyed, also when an ASSERT
        // returns early.
        std::jthread writer([&] {
            // The reader may stop early; a SIGPIPE must stay with this thread and die with it.
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            // The mask belongs to this thread alone and has to be set before the write. With the
            // signal blocked, writing to a pipe whose reader has gone returns an error instead of
            // ending the test process.
            pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const std::string data(c.fed, 'f');
            (void)!::write(fd, data.data(), data.size());
            ::close(fd);
        });
        auto contents = read_file_bounded(fifo, {c.max_bytes});
        if (c.fits) {
            ASSERT_TRUE(contents) << contents.error().message;
            EXPECT_EQ(*contents, std::string(c.fed, 'f'));
        } else {
            ASSERT_FALSE(contents);
            EXPECT_EQ(contents.error().code, 14);
            EXPECT_EQ(contents.error().message,
                      fmt::format("FileSystem::read_file: '{}' exceeded limit (10000)", fifo.native()));
        }
    }
}

// Told to read only a regular file, the reader opens without waiting: a FIFO nobody writes, a directory
// or a device is refused at once; a link to a regular file is still followed.
TEST(FileSystemReadFile, RegularOnlyRefusesAnythingElseWithoutWaiting) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "file", "abc");
    fs::create_symlink(scratch / "file", scratch / "link");
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    fs::create_directory(scratch / "dir");
    // Both names lead to the same three bytes, so a check that looked at the link itself instead
    // of the file it leads to would fail on the second pass.
    for (const fs::path& path : {scratch / "file", scratch / "link"}) {
        auto contents = read_file_bounded(path, {.max_bytes = 100, .regular_only = true});
        ASSERT_TRUE(contents) << contents.error().message;
        EXPECT_EQ(*contents, "abc");
    }
    // Without regular_only the FIFO would block in open, since it has no writer, and /dev/null
    // would read as an empty file. The directory gets the same message as the other two here, not
    // the I/O error that a plain read of a directory gives.
    for (const fs::path& path : {scratch / "fifo", scratch / "dir", fs::path("/dev/null")}) {
        SCOPED_TRACE(path);
        auto contents = read_file_bounded(path, {.max_bytes = 100, .regular_only = true});
        ASSERT_FALSE(contents);
        EXPECT_EQ(contents.error().code, static_cast<std::int32_t>(Zarn::System::SystemErrorCode::InvalidArgument));
        EXPECT_EQ(contents.error().message,
                  fmt::format("FileSystem::read_file: '{}' is not a regular file", path.native()));
    }
}

// The limit equals the file size, 3 bytes, so this read succeeds at the edge. The log must hold a
// single debug line, with the number of bytes read.
TEST(FileSystemReadFile, LogsTheBytesRead) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "f", "abc");
    ZarnTest::CapturedLog log;
    ASSERT_TRUE(read_file_bounded(scratch / "f", {3}));
    EXPECT_EQ(log.messages("FileSystem", Zarn::Log::Level::Debug),
              std::vector<std::string>{fmt::format("read_file: '{}' (3 bytes)", (scratch / "f").native())});
}

}  // namespace
