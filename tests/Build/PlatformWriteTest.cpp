// Tests of atomic writes, symlink swaps and isolated copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/FaultGuards.hpp"
#include "support/Forked.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScopedCwd.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Platform;
using Zarn::System::SystemErrorCode;
namespace seam = Zarn::Build::Platform::detail::testing;

using ZarnTest::mode_of;
using ZarnTest::names_containing;
using ZarnTest::read_text;
using ZarnTest::ScopedCwd;
using ZarnTest::ScopedUmask;

// Error messages carry full paths, so the tests build their expected texts from dir_. Its
// canonical form keeps links in the temporary directory's path out of the comparisons.
class BuildPlatformWrite : public ::testing::Test {
  protected:
    // The mode is set after the file is written, so the umask has no say in it. Calling this again
    // for the same name replaces the contents, which the durable copy test uses to turn "new" into
    // "newer".
    fs::path make_file(const fs::path& relative, std::string_view bytes, mode_t mode = 0644) {
        const fs::path path = dir_ / relative;
        ZarnTest::write_text(path, bytes);
        fs::permissions(path, static_cast<fs::perms>(mode));
        return path;
    }

    Zarn::FileSystem::TempDir temp_{"zarn_build_write_"};
    fs::path dir_ = fs::canonical(temp_.path());
};

// The whole message is compared, path and errno text included, so rewording one breaks its test.
// An error_number of 0 stands for a refusal with no system error behind it.
void expect_error(const Zarn::Result::Error& error, SystemErrorCode code, int error_number,
                  const std::string& message) {
    EXPECT_EQ(error.code, static_cast<int>(code));
    EXPECT_EQ(error.system_error.value(), error_number);
    EXPECT_EQ(error.message, message);
}

TEST_F(BuildPlatformWrite, WriteCreatesParentsAndFile) {
    // A fixed umask keeps the expected modes independent of the environment the tests run in.
    ScopedUmask umask(022);
    ScopedCwd cwd(dir_);
    ASSERT_TRUE(atomic_write_file("d/e/f.json", "{\"a\":1}\n", false, 0644));
    EXPECT_EQ(read_text(dir_ / "d/e/f.json"), "{\"a\":1}\n");
    EXPECT_EQ(mode_of(dir_ / "d/e/f.json"), 0644U);
    // A bare file name has an empty parent path, which must be taken as the current directory and
    // not as a directory to create. Empty contents still produce a file.
    ASSERT_TRUE(atomic_write_file("top.txt", "", true, 0600));
    EXPECT_EQ(read_text(dir_ / "top.txt"), "");
    EXPECT_EQ(mode_of(dir_ / "top.txt"), 0600U);
}

TEST_F(BuildPlatformWrite, ReplaceGivesNewInode) {
    const fs::path target = make_file("f.json", "old");
    // The descriptor keeps hold of the old file. If it still reads "old" after the write, the
    // target was replaced by another file and not rewritten in place, so readers that had it open
    // see no mixture.
    const int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(atomic_write_file(target, "new contents", true, 0444));
    // The zeroed buffer leaves the 3 bytes read NUL-terminated for the string below. A rewrite in
    // place would give 12 bytes, "new contents", which also fit.
    char buffer[16] = {};
    EXPECT_EQ(::pread(old_fd, buffer, sizeof buffer, 0), 3);
    ::close(old_fd);
    EXPECT_EQ(std::string(buffer), "old");
    EXPECT_EQ(read_text(target), "new contents");
    EXPECT_TRUE(names_containing(dir_, ".zarn_tmp_").empty());
}

TEST_F(BuildPlatformWrite, WriteFailures) {
    // A file can't be renamed over a directory, so this fails at the last step, when the temporary
    // file already exists and has to be removed again.
    fs::create_directories(dir_ / "f.json");
    auto onto_directory = atomic_write_file(dir_ / "f.json", "x", false, 0644);
    ASSERT_FALSE(onto_directory);
    expect_error(
        onto_directory.error(), SystemErrorCode::InvalidArgument, EISDIR,
        "FileSystem::replace_file: rename failed for '" + (dir_ / "f.json").string() + "' (errno=21: Is a directory)");
    EXPECT_TRUE(names_containing(dir_, ".f.json.zarn_tmp_").empty());

    make_file("plain", "x");
    // "plain" is a file, so creating "plain/sub" fails with ENOTDIR before there is anything to
    // rename. The message names the full target, not the directory that could not be made.
    auto under_file = atomic_write_file(dir_ / "plain/sub/f", "x", false, 0644);
    ASSERT_FALSE(under_file);
    expect_error(under_file.error(), SystemErrorCode::InvalidArgument, ENOTDIR,
                 "atomic_write_bytes: create_directories failed for '" + (dir_ / "plain/sub/f").string() +
                     "' (errno=20: Not a directory)");
}

TEST_F(BuildPlatformWrite, SymlinkSwap) {
    ScopedCwd cwd(dir_);
    // The targets "t" and "u" don't exist, which doesn't matter: a link only stores text, and
    // read_symlink returns that text without following it.
    ASSERT_TRUE(atomic_swap_symlink("l", "t"));
    EXPECT_EQ(fs::read_symlink(dir_ / "l"), "t");
    // Now "l" already exists, where a plain symlink call would fail with EEXIST. The new link
    // therefore has to be made under a temporary name and renamed over the old one.
    ASSERT_TRUE(atomic_swap_symlink("l", "u"));
    EXPECT_EQ(fs::read_symlink(dir_ / "l"), "u");
    ASSERT_TRUE(atomic_swap_symlink(dir_ / "new/dir/l", "/somewhere"));
    EXPECT_EQ(fs::read_symlink(dir_ / "new/dir/l"), "/somewhere");
    EXPECT_TRUE(names_containing(dir_, ".zarn_lnk_").empty());

    make_file("plain", "x");
    // Unlike atomic_write_file, the message here names the parent directory and not the link
    // itself.
    auto failed = atomic_swap_symlink(dir_ / "plain/sub/l", "t");
    ASSERT_FALSE(failed);
    expect_error(failed.error(), SystemErrorCode::InvalidArgument, ENOTDIR,
                 "atomic_swap_symlink: create_directories failed for '" + (dir_ / "plain/sub").string() +
                     "' (errno=20: Not a directory)");
}

// An explicit mode wins over the source's. Without one the copy takes the source's permission bits
// but not its set-user-ID bit, so 04755 becomes 0755.
TEST_F(BuildPlatformWrite, CopyModesUnderUmasks) {
    struct Case {
        mode_t source_mode;
        std::optional<std::uint32_t> mode;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {0644, 0444, 0444},          {0600, 0444, 0444},         {0755, std::nullopt, 0755},
        {04755, std::nullopt, 0755}, {0640, std::nullopt, 0640},
    };
    // Under mask 077 a mode given only at creation would shrink, 0444 to 0400 and 0755 to 0700.
    // The same expected values under both masks show that the mode is set explicitly.
    for (const mode_t mask : {022, 077}) {
        ScopedUmask umask(mask);
        for (const bool durable : {false, true}) {
            for (const auto& c : cases) {
                const fs::path source = make_file("src", "payload", c.source_mode);
                const fs::path destination = dir_ / "out/dst";
                // From the second round on the destination exists, at times with mode 0444.
                // Replacing it still works, since a rename needs write permission on the directory
                // and not on the file.
                auto copied = copy_isolated(source, destination, c.mode, durable);
                ASSERT_TRUE(copied) << copied.error().message;
                EXPECT_EQ(mode_of(destination), c.expected)
                    << "umask " << std::oct << mask << " source " << c.source_mode << " durable " << durable;
                EXPECT_EQ(read_text(destination), "payload");
                // Removing the source lets the next case start from a fresh file with its own
                // mode.
                fs::remove(source);
            }
        }
    }
    EXPECT_TRUE(names_containing(dir_ / "out", ".zarn_cp_").empty());
}

TEST_F(BuildPlatformWrite, CopyIsIndependentOfSource) {
    const fs::path source = make_file("src", "original bytes");
    const fs::path destination = dir_ / "dst";
    make_file("dst", "to be replaced");
    auto copied = copy_isolated(source, destination);
    ASSERT_TRUE(copied) << copied.error().message;

    // The returned flag tells whether the copy shares blocks with its source (a reflink) or holds
    // bytes written out. Btrfs can share, ext4 and tmpfs can't. On other file systems, such as
    // XFS, it depends on how they were made, so nothing is expected there.
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(dir_.c_str(), &fs_info), 0);
    constexpr long kExt4 = 0xEF53, kTmpfs = 0x01021994, kBtrfs = 0x9123683E;
    if (fs_info.f_type == kExt4 || fs_info.f_type == kTmpfs) {
        EXPECT_FALSE(*copied);
    } else if (fs_info.f_type == kBtrfs) {
        EXPECT_TRUE(*copied);
    }

    // Changing the source in place never shows through the copy.
    {
        // Opening with in and out together avoids truncation, so 7 bytes are overwritten in the
        // same inode and the source becomes "CHANGEDl bytes". A hard link would show that change.
        // The inner scope closes the stream, which flushes it before the copy is read.
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        out << "CHANGED";
    }
    EXPECT_EQ(read_text(destination), "original bytes");
    EXPECT_NE(fs::status(source).permissions(), fs::perms::none);
    // equivalent() compares device and inode, so this rules out a hard link directly.
    EXPECT_FALSE(fs::equivalent(source, destination));

    // A link as source is followed; a large file crosses the copy buffer several times.
    std::string large(200000, '\0');
    // The bytes run through all 256 values before repeating, zero included: i = 37 gives 259,
    // which is stored as 3. A copy that stopped at a NUL would be caught.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    make_file("large", large);
    fs::create_symlink(dir_ / "large", dir_ / "link");
    // The missing parents "deep/new" are created on the way, and the copy is a regular file
    // although its source is a link.
    ASSERT_TRUE(copy_isolated(dir_ / "link", dir_ / "deep/new/copy"));
    EXPECT_EQ(read_text(dir_ / "deep/new/copy"), large);
    EXPECT_FALSE(fs::is_symlink(dir_ / "deep/new/copy"));
}

TEST_F(BuildPlatformWrite, CopyFailures) {
    fs::create_directories(dir_ / "somedir");
    make_file("src", "x");
    make_file("plain", "x");
    const std::string missing = (dir_ / "missing").string();
    struct Case {
        fs::path source;
        fs::path destination;
        SystemErrorCode code;
        int error_number;
        std::string message;
    };
    // The two kinds of bad destination differ by file name: "." and ".." are names that can't be
    // replaced, while "sub/" ends in a slash and so has an empty name. These refusals have error
    // number 0 because no system call failed. The last case gets as far as the rename, after the
    // bytes have been copied.
    const std::vector<Case> cases = {
        {dir_ / "somedir", dir_ / "dst", SystemErrorCode::InvalidArgument, 0,
         "FileSystem::reflink_copy_file: '" + (dir_ / "somedir").string() + "' is not a regular file"},
        {dir_ / "src", dir_ / ".", SystemErrorCode::InvalidArgument, 0,
         "FileSystem::reflink_copy_file: invalid destination filename"},
        {dir_ / "src", dir_ / "..", SystemErrorCode::InvalidArgument, 0,
         "FileSystem::reflink_copy_file: invalid destination filename"},
        {dir_ / "src", dir_ / "sub/", SystemErrorCode::InvalidArgument, 0,
         "FileSystem::reflink_copy_file: invalid source or destination path"},
        {"", dir_ / "dst", SystemErrorCode::InvalidArgument, 0,
         "FileSystem::reflink_copy_file: invalid source or destination path"},
        {missing, dir_ / "dst", SystemErrorCode::NotFound, ENOENT,
         "FileSystem::reflink_copy_file: cannot open '" + missing + "' (errno=2: No such file or directory)"},
        {dir_ / "src", dir_ / "plain/sub/dst", SystemErrorCode::InvalidArgument, ENOTDIR,
         "copy_isolated: cannot create parent dir for '" + (dir_ / "plain/sub/dst").string() +
             "': Not a directory (errno=20: Not a directory)"},
        {dir_ / "src", dir_ / "somedir", SystemErrorCode::InvalidArgument, EISDIR,
         "FileSystem::reflink_copy_file: rename failed for '" + (dir_ / "somedir").string() +
             "' (errno=21: Is a directory)"},
    };
    for (const auto& c : cases) {
        auto copied = copy_isolated(c.source, c.destination);
        ASSERT_FALSE(copied) << c.message;
        expect_error(copied.error(), c.code, c.error_number, c.message);
    }
    // This matters most for the rename onto "somedir", the case that already had a temporary copy
    // to clear away.
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
    // Several failing cases aim at "dst", and none of them may leave a file there.
    EXPECT_FALSE(fs::exists(dir_ / "dst"));
}

TEST_F(BuildPlatformWrite, DurableCopyFlushesFileThenDirectory) {
    const fs::path source = make_file("src", "new");
    const fs::path destination = make_file("dst", "old");
    std::vector<seam::CopySync> seen;
    // The optional lets one variable hold a series of guards: emplace destroys the old guard
    // before it builds the next, so two are never installed together.
    std::optional<seam::PlatformFaultGuard> faults;
    // The hook runs at each sync step. An empty return lets the step go on, while an errno value
    // makes it fail with that error.
    faults.emplace(seam::PlatformFaults{[&](seam::CopySync step) -> std::optional<int> {
        seen.push_back(step);
        return std::nullopt;
    }});
    ASSERT_TRUE(copy_isolated(source, destination, 0444, true));
    // The order is what makes the copy durable: the temporary file's data is flushed before the
    // rename, and the directory after it. Flushed the other way round, a crash could leave the new
    // name pointing at incomplete data.
    EXPECT_EQ(seen, (std::vector<seam::CopySync>{seam::CopySync::Temp, seam::CopySync::Parent}));
    seen.clear();
    ASSERT_TRUE(copy_isolated(source, dir_ / "plain"));
    EXPECT_TRUE(seen.empty()) << "a copy without the durability switch syncs nothing";

    make_file("src", "newer");
    // This guard fails the flush that comes before the rename, so the copy is given up: the
    // destination still reads "new" and the temporary copy is removed.
    faults.emplace(seam::PlatformFaults{[](seam::CopySync step) -> std::optional<int> {
        return step == seam::CopySync::Temp ? std::optional<int>(EIO) : std::nullopt;
    }});
    auto sync_failed = copy_isolated(source, destination, std::nullopt, true);
    ASSERT_FALSE(sync_failed);
    expect_error(sync_failed.error(), SystemErrorCode::SyncFailed, EIO,
                 "FileSystem::reflink_copy_file: stage fsync failed for '" + destination.string() +
                     "' (errno=5: Input/output error)");
    EXPECT_EQ(read_text(destination), "new");
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());

    // Now the flush after the rename fails. The new contents are already in place, so the call
    // returns an error although the destination reads "newer". DurabilityUnknown tells callers not
    // to assume that the old file is still there.
    faults.emplace(seam::PlatformFaults{[](seam::CopySync step) -> std::optional<int> {
        return step == seam::CopySync::Parent ? std::optional<int>(EIO) : std::nullopt;
    }});
    auto unknown = copy_isolated(source, destination, std::nullopt, true);
    ASSERT_FALSE(unknown);
    expect_error(unknown.error(), SystemErrorCode::DurabilityUnknown, EIO,
                 "FileSystem::reflink_copy_file: parent dir fsync failed after rename for '" + destination.string() +
                     "' (errno=5: Input/output error)");
    EXPECT_EQ(read_text(destination), "newer");
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
}

// A copy of a file named by its SHA-256 is hashed as it is made (this one crosses the copy buffer
// several times): it takes the destination's place only when it holds that digest. Otherwise the
// destination stays as it was, no temporary copy is left, and nothing was flushed.
TEST_F(BuildPlatformWrite, CopyIfSha256PlacesOnlyACopyThatHoldsTheDigest) {
    std::string large(200000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    const fs::path source = make_file("src", large);
    const fs::path destination = make_file("dst", "what stood there");
    std::vector<seam::CopySync> flushed;
    const seam::PlatformFaultGuard recording(seam::PlatformFaults{[&](seam::CopySync step) -> std::optional<int> {
        flushed.push_back(step);
        return std::nullopt;
    }});
    // A digest that doesn't match is an answer, not an error: the call succeeds and holds false.
    // Callers have to check both the result and the value inside it.
    const auto refused = copy_isolated_if_sha256(source, destination,
                                                 Zarn::Build::Util::sha256_hex(std::string_view("other")), 0444, true);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_FALSE(*refused);
    EXPECT_EQ(read_text(destination), "what stood there");
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
    // No flush was recorded although durability was asked for, so the digest is checked before the
    // first sync.
    EXPECT_TRUE(flushed.empty());

    // Only the digest differs from the refused call, so the digest alone decides. The recorder is
    // still empty at this point, which makes the two steps compared below belong to this call.
    const auto placed = copy_isolated_if_sha256(source, destination,
                                                Zarn::Build::Util::sha256_hex(std::string_view(large)), 0444, true);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_TRUE(*placed);
    EXPECT_EQ(read_text(destination), large);
    EXPECT_EQ(mode_of(destination), 0444U);
    EXPECT_EQ(flushed, (std::vector<seam::CopySync>{seam::CopySync::Temp, seam::CopySync::Parent}));
}

// Makes a socket file at `path`, as a server bound there leaves it.
bool make_socket_file(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the address and copying at most one byte less than the array holds keeps the path
    // NUL-terminated. The path has to fit in sun_path, or the socket would be bound under a
    // shortened name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Closing the descriptor doesn't remove the socket's file, which stays until it is unlinked.
    if (fd >= 0) ::close(fd);
    return bound;
}

// Runs `check` in a forked child that SIGALRM ends after 10 s: an open that waits on a FIFO fails the
// test rather than hanging it.
void expect_finishes(const std::function<int()>& check) {
    // The alarm is set inside the child, so when it fires it ends only the child and the test
    // program goes on to report the failure.
    const ZarnTest::ForkedOutcome outcome = ZarnTest::run_forked([&] {
        ::alarm(10);
        // The return value becomes the child's exit status, with 0 for success. An exit_code of -1
        // means that the child did not exit normally.
        return check();
    });
    EXPECT_EQ(outcome.exit_code, 0) << (outcome.exit_code == -1 ? "did not finish (or crashed)\n" : "")
                                    << outcome.diagnostics;
}

// What stands at a path is named without following a link or waiting on a FIFO, and only a regular
// file itself is opened; with O_CREAT a missing one is made.
TEST_F(BuildPlatformWrite, OpenRegularFileNamesWhatStandsThere) {
    make_file("file", "bytes");
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory(dir_ / "directory");
    // Nobody holds the other end of this FIFO, so a plain open for reading would wait for a writer
    // forever.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(make_socket_file(dir_ / "socket"));
    struct Case {
        std::string name;
        int flags;
        FileKind kind;
    };
    // Several pairs are ones where a plain open gives an errno: a directory opened for writing
    // gives EISDIR, a socket ENXIO, and "file/below" ENOTDIR. Each must still be reported as a
    // kind, and a path below a regular file counts as missing. "dangling" is opened with O_CREAT,
    // which mustn't create the link's target.
    const std::vector<Case> cases = {
        {"file", O_RDONLY, FileKind::Regular},        {"file", O_RDWR, FileKind::Regular},
        {"link", O_RDONLY, FileKind::SymbolicLink},   {"dangling", O_RDWR | O_CREAT, FileKind::SymbolicLink},
        {"directory", O_RDONLY, FileKind::Directory}, {"directory", O_RDWR, FileKind::Directory},
        {"fifo", O_RDONLY, FileKind::Fifo},           {"fifo", O_WRONLY, FileKind::Fifo},
        {"socket", O_RDONLY, FileKind::Socket},       {"missing", O_RDONLY, FileKind::Missing},
        {"file/below", O_RDONLY, FileKind::Missing},
    };
    // Expectations that fail in a forked child don't reach the parent's test result, so the checks
    // return a failure status with a text instead of using the EXPECT macros.
    expect_finishes([&] {
        for (const Case& c : cases) {
            const auto opened = open_regular_file(dir_ / c.name, c.flags);
            if (!opened) return ZarnTest::forked_failure(__LINE__, c.name + ": " + opened.error().message);
            if (opened->kind != c.kind) return ZarnTest::forked_failure(__LINE__, c.name + ": another kind");
            // The call also succeeds for things it doesn't open, so callers have to look at the
            // kind or the descriptor. A descriptor is present exactly when the kind is Regular.
            if (static_cast<bool>(opened->fd) != (c.kind == FileKind::Regular)) {
                return ZarnTest::forked_failure(__LINE__, c.name + ": a descriptor for anything but a file");
            }
            // The lookup by path alone has to agree with the kind found while opening.
            if (file_kind(dir_ / c.name) != c.kind) return ZarnTest::forked_failure(__LINE__, c.name + ": file_kind");
        }
        // Open for reading a regular file blocks as any descriptor does: the flag is off again.
        const auto file = open_regular_file(dir_ / "file", O_RDONLY);
        // Testing the result first keeps a failed open from being dereferenced.
        FORKED_CHECK(file && (::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK) == 0);
        return 0;
    });
    EXPECT_EQ(describe_kind(FileKind::Fifo), "a FIFO");
    EXPECT_EQ(describe_kind(FileKind::SymbolicLink), "a symbolic link");

    // Mask 022 clears none of the bits in 0640, so the mode arrives whole; under 077 it could
    // shrink to 0600.
    const ScopedUmask umask(022);
    // dir_ is absolute, so the directory argument AT_FDCWD plays no part in finding the path.
    const auto made = open_regular_file_at(AT_FDCWD, dir_ / "made", O_RDWR | O_CREAT, 0640);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->kind, FileKind::Regular);
    EXPECT_EQ(mode_of(dir_ / "made"), 0640U);
    // This looks back at the "dangling" case, which ran in the child but on the same files.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "created through a dangling link";
}

// A content-named copy is made only from a regular file itself: a link (to a good copy even) is not
// followed, and a FIFO or a directory is copied no more than a file with other bytes, without waiting.
// A plain copy still follows a link, and refuses a FIFO at once.
TEST_F(BuildPlatformWrite, CopyIfSha256TakesOnlyARegularFileItself) {
    // The link's target holds exactly these bytes, so the link is refused for what it is and not
    // for a wrong digest.
    const std::string digest = Zarn::Build::Util::sha256_hex(std::string_view("payload"));
    make_file("good", "payload");
    fs::create_symlink(dir_ / "good", dir_ / "link");
    fs::create_directory(dir_ / "directory");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const fs::path destination = make_file("dst", "what stood there");
    expect_finishes([&] {
        for (const std::string_view source : {"link", "directory", "fifo"}) {
            const auto copied = copy_isolated_if_sha256(dir_ / source, destination, digest, 0444, true);
            // A source of the wrong kind is answered like one with other bytes, by success holding
            // false. An error here would mean that the caller couldn't tell an unusable copy from
            // a failed operation.
            if (!copied) return ZarnTest::forked_failure(__LINE__, copied.error().message);
            if (*copied) return ZarnTest::forked_failure(__LINE__, std::string(source) + " was copied");
        }
        FORKED_CHECK(read_text(destination) == "what stood there");
        // The plain copy has no such answer to give, since its flag only tells how the bytes were
        // copied, so it reports the FIFO as an error.
        const auto plain = copy_isolated(dir_ / "fifo", destination);
        FORKED_CHECK(!plain && plain.error().message == "FileSystem::reflink_copy_file: '" + (dir_ / "fifo").string() +
                                                            "' is not a regular file");
        return 0;
    });
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
    // A missing source is an error with ENOENT, not false, so callers must treat it apart from a
    // source that is merely unsuitable.
    const auto missing = copy_isolated_if_sha256(dir_ / "missing", destination, digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().system_error.value(), ENOENT);
    // The same digest and destination now succeed with the regular file, so the refusals above
    // came from the kind of source. The optional mode and durability arguments are left at their
    // defaults.
    const auto placed = copy_isolated_if_sha256(dir_ / "good", destination, digest);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_TRUE(*placed);
    EXPECT_EQ(read_text(destination), "payload");
    ASSERT_TRUE(copy_isolated(dir_ / "link", dir_ / "followed"));
    EXPECT_EQ(read_text(dir_ / "followed"), "payload");

    // The open can succeed without a descriptor when something other than a regular file stands at
    // the path, so both are checked before fd is used.
    const auto file = open_regular_file(destination, O_RDONLY);
    ASSERT_TRUE(file && file->fd);
    EXPECT_TRUE(*file_holds_sha256(file->fd.get(), destination, digest));
    EXPECT_FALSE(*file_holds_sha256(file->fd.get(), destination, Zarn::Build::Util::sha256_hex(std::string_view("x"))));
}

}  // namespace
