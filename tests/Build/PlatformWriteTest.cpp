// Tests of atomic writes, symlink swaps and isolated copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/FaultGuards.hpp"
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

class BuildPlatformWrite : public ::testing::Test {
  protected:
    fs::path make_file(const fs::path& relative, std::string_view bytes, mode_t mode = 0644) {
        const fs::path path = dir_ / relative;
        ZarnTest::write_text(path, bytes);
        fs::permissions(path, static_cast<fs::perms>(mode));
        return path;
    }

    Zarn::FileSystem::TempDir temp_{"zarn_build_write_"};
    fs::path dir_ = fs::canonical(temp_.path());
};

void expect_error(const Zarn::Result::Error& error, SystemErrorCode code, int error_number,
                  const std::string& message) {
    EXPECT_EQ(error.code, static_cast<int>(code));
    EXPECT_EQ(error.system_error.value(), error_number);
    EXPECT_EQ(error.message, message);
}

TEST_F(BuildPlatformWrite, WriteCreatesParentsAndFile) {
    ScopedUmask umask(022);
    ScopedCwd cwd(dir_);
    ASSERT_TRUE(atomic_write_file("d/e/f.json", "{\"a\":1}\n", false, 0644));
    EXPECT_EQ(read_text(dir_ / "d/e/f.json"), "{\"a\":1}\n");
    EXPECT_EQ(mode_of(dir_ / "d/e/f.json"), 0644U);
    ASSERT_TRUE(atomic_write_file("top.txt", "", true, 0600));
    EXPECT_EQ(read_text(dir_ / "top.txt"), "");
    EXPECT_EQ(mode_of(dir_ / "top.txt"), 0600U);
}

TEST_F(BuildPlatformWrite, ReplaceGivesNewInode) {
    const fs::path target = make_file("f.json", "old");
    const int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(atomic_write_file(target, "new contents", true, 0444));
    char buffer[16] = {};
    EXPECT_EQ(::pread(old_fd, buffer, sizeof buffer, 0), 3);
    ::close(old_fd);
    EXPECT_EQ(std::string(buffer), "old");
    EXPECT_EQ(read_text(target), "new contents");
    EXPECT_TRUE(names_containing(dir_, ".zarn_tmp_").empty());
}

TEST_F(BuildPlatformWrite, WriteFailures) {
    fs::create_directories(dir_ / "f.json");
    auto onto_directory = atomic_write_file(dir_ / "f.json", "x", false, 0644);
    ASSERT_FALSE(onto_directory);
    expect_error(
        onto_directory.error(), SystemErrorCode::InvalidArgument, EISDIR,
        "FileSystem::replace_file: rename failed for '" + (dir_ / "f.json").string() + "' (errno=21: Is a directory)");
    EXPECT_TRUE(names_containing(dir_, ".f.json.zarn_tmp_").empty());

    make_file("plain", "x");
    auto under_file = atomic_write_file(dir_ / "plain/sub/f", "x", false, 0644);
    ASSERT_FALSE(under_file);
    expect_error(under_file.error(), SystemErrorCode::InvalidArgument, ENOTDIR,
                 "atomic_write_bytes: create_directories failed for '" + (dir_ / "plain/sub/f").string() +
                     "' (errno=20: Not a directory)");
}

TEST_F(BuildPlatformWrite, SymlinkSwap) {
    ScopedCwd cwd(dir_);
    ASSERT_TRUE(atomic_swap_symlink("l", "t"));
    EXPECT_EQ(fs::read_symlink(dir_ / "l"), "t");
    ASSERT_TRUE(atomic_swap_symlink("l", "u"));
    EXPECT_EQ(fs::read_symlink(dir_ / "l"), "u");
    ASSERT_TRUE(atomic_swap_symlink(dir_ / "new/dir/l", "/somewhere"));
    EXPECT_EQ(fs::read_symlink(dir_ / "new/dir/l"), "/somewhere");
    EXPECT_TRUE(names_containing(dir_, ".zarn_lnk_").empty());

    make_file("plain", "x");
    auto failed = atomic_swap_symlink(dir_ / "plain/sub/l", "t");
    ASSERT_FALSE(failed);
    expect_error(failed.error(), SystemErrorCode::InvalidArgument, ENOTDIR,
                 "atomic_swap_symlink: create_directories failed for '" + (dir_ / "plain/sub").string() +
                     "' (errno=20: Not a directory)");
}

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
    for (const mode_t mask : {022, 077}) {
        ScopedUmask umask(mask);
        for (const bool durable : {false, true}) {
            for (const auto& c : cases) {
                const fs::path source = make_file("src", "payload", c.source_mode);
                const fs::path destination = dir_ / "out/dst";
                auto copied = copy_isolated(source, destination, c.mode, durable);
                ASSERT_TRUE(copied) << copied.error().message;
                EXPECT_EQ(mode_of(destination), c.expected)
                    << "umask " << std::oct << mask << " source " << c.source_mode << " durable " << durable;
                EXPECT_EQ(read_text(destination), "payload");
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
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        out << "CHANGED";
    }
    EXPECT_EQ(read_text(destination), "original bytes");
    EXPECT_NE(fs::status(source).permissions(), fs::perms::none);
    EXPECT_FALSE(fs::equivalent(source, destination));

    // A link as source is followed; a large file crosses the copy buffer several times.
    std::string large(200000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    make_file("large", large);
    fs::create_symlink(dir_ / "large", dir_ / "link");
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
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
    EXPECT_FALSE(fs::exists(dir_ / "dst"));
}

TEST_F(BuildPlatformWrite, DurableCopyFlushesFileThenDirectory) {
    const fs::path source = make_file("src", "new");
    const fs::path destination = make_file("dst", "old");
    std::vector<seam::CopySync> seen;
    std::optional<seam::PlatformFaultGuard> faults;
    faults.emplace(seam::PlatformFaults{[&](seam::CopySync step) -> std::optional<int> {
        seen.push_back(step);
        return std::nullopt;
    }});
    ASSERT_TRUE(copy_isolated(source, destination, 0444, true));
    EXPECT_EQ(seen, (std::vector<seam::CopySync>{seam::CopySync::Temp, seam::CopySync::Parent}));
    seen.clear();
    ASSERT_TRUE(copy_isolated(source, dir_ / "plain"));
    EXPECT_TRUE(seen.empty()) << "a copy without the durability switch syncs nothing";

    make_file("src", "newer");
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
    const auto refused = copy_isolated_if_sha256(source, destination,
                                                 Zarn::Build::Util::sha256_hex(std::string_view("other")), 0444, true);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_FALSE(*refused);
    EXPECT_EQ(read_text(destination), "what stood there");
    EXPECT_TRUE(names_containing(dir_, ".zarn_cp_").empty());
    EXPECT_TRUE(flushed.empty());

    const auto placed = copy_isolated_if_sha256(source, destination,
                                                Zarn::Build::Util::sha256_hex(std::string_view(large)), 0444, true);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_TRUE(*placed);
    EXPECT_EQ(read_text(destination), large);
    EXPECT_EQ(mode_of(destination), 0444U);
    EXPECT_EQ(flushed, (std::vector<seam::CopySync>{seam::CopySync::Temp, seam::CopySync::Parent}));
}

}  // namespace
