// Byte sources and sinks over memory and files.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/ByteSink.hpp"
#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/Forked.hpp"
#include "support/TarFixtures.hpp"

namespace {

using namespace Zarn::Archive;
using ZarnTest::fails_with;

// Pins down how byte sources and sinks behave at their edges: reads at the end of the data,
// positions and seeking, writes up to a limit, and use after a move or close. Rules shared by the
// memory and file sources are run against both through the ByteSource interface. File cases work
// in a temporary directory of their own, and most failures are compared by code and exact message
// through fails_with.
TEST(ArchiveByteIo, SpanSourceReadsInPiecesThenZeroForEver) {
    const ZarnTest::Bytes data = ZarnTest::to_bytes("0123456789");
    SpanByteSource source(data);
    std::uint8_t buffer[4];
    // An empty buffer yields 0 while data remains, so 0 means the end only when the buffer had
    // room.
    EXPECT_EQ(source.read(std::span<std::uint8_t>()).value(), 0U);
    for (std::size_t expected : {4U, 4U, 2U, 0U, 0U}) EXPECT_EQ(source.read(buffer).value(), expected);
}

TEST(ArchiveByteIo, SourcesWithAPositionGoBackToIt) {
    const ZarnTest::Bytes data = ZarnTest::to_bytes("0123456789");
    Zarn::FileSystem::TempDir dir("archive_io_");
    ZarnTest::write_file(dir / "f", data);
    SpanByteSource span(data);
    auto file = FileByteSource::open(dir / "f").value();
    // The casts give both pointers the one type that the braced list needs.
    for (ByteSource* source : {static_cast<ByteSource*>(&span), static_cast<ByteSource*>(&file)}) {
        std::uint8_t buffer[4];
        EXPECT_EQ(source->read(buffer).value(), 4U);
        const auto mark = source->position().value();
        ASSERT_EQ(mark, std::optional<std::uint64_t>(4));
        // Runs to the end first, so the seek is also shown to work on an exhausted source.
        while (source->read(buffer).value() != 0) {}
        ASSERT_TRUE(source->seek_to(*mark));
        EXPECT_EQ(source->read(buffer).value(), 4U);
        EXPECT_EQ(ZarnTest::to_string(ZarnTest::Bytes(buffer, buffer + 4)), "4567");
    }
}

TEST(ArchiveByteIo, SourcesWithoutAPositionSayNothingAndCannotSeek) {
    // Overrides read alone, so the calls below reach the defaults of ByteSource.
    struct Stream final : ByteSource {
        Zarn::Result::Result<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
    };
    Stream stream;
    EXPECT_EQ(stream.position().value(), std::nullopt);
    EXPECT_TRUE(
        fails_with(stream.seek_to(0), ArchiveErrorCode::InvalidState, "Archive::ByteSource: source cannot seek"));

    // A pipe opened by name; its write end stays open meanwhile, so that the open does not wait for a writer.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Opening the /proc name makes a descriptor of its own, so both original ends can be closed
    // afterwards. They are closed before the assertion, which would otherwise leave them open on
    // failure.
    auto pipe = FileByteSource::open("/proc/self/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(pipe);
    // Lacking a position is a successful answer with no value, not an error.
    EXPECT_EQ(pipe->position().value(), std::nullopt);
}

TEST(ArchiveByteIo, MissingFileIsAnIoErrorWithErrno) {
    Zarn::FileSystem::TempDir dir("archive_io_");
    const auto path = dir / "missing.tar";
    const auto opened = FileByteSource::open(path);
    EXPECT_TRUE(fails_with(opened, ArchiveErrorCode::IoError,
                           "Archive: open '" + path.string() + "': No such file or directory"));
    // The errno value is kept beside the text, so callers need not parse the message.
    EXPECT_EQ(opened.error().system_error, std::error_code(ENOENT, std::generic_category()));
}

TEST(ArchiveByteIo, UnreadableFileIsPermissionDenied) {
    Zarn::FileSystem::TempDir dir("archive_io_");
    const auto path = dir / "secret.tar";
    ZarnTest::write_file(path, "x", 0600);
    // Lets other users pass through the directory, so that the file's own mode 0600 decides the
    // outcome.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Dropping privileges cannot be undone, so it happens in a child process.
    const auto outcome = ZarnTest::run_forked([&] {
        // Root bypasses file permission checks and has to become another user first.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr) return 77;
            // The order matters: after setuid the process no longer has the right to change its
            // groups. Exit code 77 tells the parent to skip the test.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                return 77;
        }
        const auto opened = FileByteSource::open(path);
        FORKED_CHECK(!opened);
        FORKED_CHECK(opened.error().code == static_cast<int>(ArchiveErrorCode::PermissionDenied));
        return 0;
    });
    if (outcome.exit_code == 77) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(ArchiveByteIo, FileSourceReadsAndRefusesOnceMovedFrom) {
    Zarn::FileSystem::TempDir dir("archive_io_");
    ZarnTest::write_file(dir / "f", "hello");
    auto source = FileByteSource::open(dir / "f").value();
    std::uint8_t buffer[16];
    EXPECT_EQ(source.read(std::span<std::uint8_t>()).value(), 0U);
    EXPECT_EQ(source.read(buffer).value(), 5U);
    EXPECT_EQ(source.read(buffer).value(), 0U);

    FileByteSource taken = std::move(source);
    const std::string closed = "Archive::FileByteSource: source is closed";
    // The closed check comes before the empty-buffer shortcut: the same call returned 0 while the
    // source was open.
    EXPECT_TRUE(fails_with(source.read(std::span<std::uint8_t>()), ArchiveErrorCode::IoError, closed));
    EXPECT_TRUE(fails_with(source.read(buffer), ArchiveErrorCode::IoError, closed));
}

TEST(ArchiveByteIo, FileSinkTruncatesSyncsOnceAndRefusesAfterClose) {
    Zarn::FileSystem::TempDir dir("archive_io_");
    const auto path = dir / "out";
    ZarnTest::write_file(path, "previous content", 0600);
    auto sink = FileByteSink::create(path).value();
    // Three bytes over sixteen old ones: without truncation the tail of the old content would
    // still be there when the file is read back.
    ASSERT_TRUE(sink.write(ZarnTest::to_bytes("new")));
    ASSERT_TRUE(sink.write({}));
    EXPECT_TRUE(sink.sync_and_close());
    // Closing again is harmless and reports success, unlike a write after closing.
    EXPECT_TRUE(sink.sync_and_close());
    EXPECT_TRUE(fails_with(sink.write(ZarnTest::to_bytes("x")), ArchiveErrorCode::IoError,
                           "Archive::FileByteSink: sink is closed"));
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(path)), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);  // an existing file keeps its mode
}

TEST(ArchiveByteIo, FileSinkCreateFailureNamesThePath) {
    Zarn::FileSystem::TempDir dir("archive_io_");
    // The parent directory is missing, and create does not make it.
    const auto path = dir / "no-such-dir" / "out";
    EXPECT_TRUE(fails_with(FileByteSink::create(path), ArchiveErrorCode::IoError,
                           "Archive: create '" + path.string() + "': No such file or directory"));
}

TEST(ArchiveByteIo, VectorSinkNeverPassesItsLimit) {
    VectorByteSink sink(8);
    EXPECT_TRUE(sink.write(ZarnTest::to_bytes("12345")));
    // 5 + 3 fills the limit of 8 exactly, which is still allowed.
    EXPECT_TRUE(sink.write(ZarnTest::to_bytes("678")));
    EXPECT_TRUE(fails_with(sink.write(ZarnTest::to_bytes("9")), ArchiveErrorCode::LimitExceeded,
                           "Archive::VectorByteSink: output exceeds buffer limit"));
    // The refused write left nothing behind.
    EXPECT_EQ(ZarnTest::to_string(sink.bytes()), "12345678");

    // A limit of 0 means no room, not no limit; only an empty write succeeds.
    VectorByteSink empty(0);
    EXPECT_TRUE(empty.write({}));
    EXPECT_FALSE(empty.write(ZarnTest::to_bytes("x")));
}

}  // namespace
