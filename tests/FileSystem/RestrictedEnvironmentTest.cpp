// File primitives where the system says no: full and read-only file systems (in a private
// mount namespace) and files this user may not read or write (in a child running as nobody).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zarn/System/Path.hpp"
#include "support/ForkedChild.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::FileLock;
using Zarn::FileSystem::LockMode;
using Zarn::FileSystem::ReplaceDurability;
using Zarn::FileSystem::replace_file;
using Zarn::Testing::as_bytes;
using Zarn::Testing::run_in_child;
using Zarn::Testing::ScratchDir;

// One line per outcome: "<code> <message>" or "ok".
template <typename T, typename E>
std::string outcome(const std::expected<T, E>& result) {
    if (result) return "ok";
    if constexpr (std::is_same_v<E, Zarn::FileSystem::ReplaceFailure>) {
        return fmt::format("phase {} code {} {}", static_cast<int>(result.error().phase), result.error().error.code,
                           result.error().error.message);
    } else {
        return fmt::format("code {} {}", result.error().code, result.error().message);
    }
}

std::string lock_outcome(const fs::path& path, LockMode mode) {
    auto held = FileLock::acquire(path, mode, true);
    if (held && !held->has_value()) return "busy";
    return outcome(held);
}

bool mount_tmpfs(const fs::path& where, const char* options) {
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
}

TEST(FileSystemRestricted, FullFileSystemFailsTheWriteAndRemovesTheTemporary) {
    ScratchDir scratch;
    const fs::path mnt = scratch / "mnt";
    fs::create_directory(mnt);
    const std::string report = run_in_child([&]() -> std::string {
        if (!Zarn::Testing::enter_private_mount_namespace() || !mount_tmpfs(mnt, "size=64k")) {
            return std::string(Zarn::Testing::kChildSkipPrefix) + "no private mount namespace";
        }
        const std::string big(1 << 20, 'b');
        std::string lines = outcome(replace_file(mnt / "target", as_bytes(big), {ReplaceDurability::Durable, 0644, {}}));
        lines += fmt::format("\nentries {}", std::distance(fs::directory_iterator(mnt), fs::directory_iterator()));
        return lines;
    });
    ZARN_SKIP_IF_CHILD_SKIPPED(report);
    EXPECT_EQ(report, fmt::format("phase 2 code 11 FileSystem::replace_file: write failed for '{}' (errno={}: {})\n"
                                  "entries 0",
                                  (mnt / "target").native(), ENOSPC, std::strerror(ENOSPC)));
}

TEST(FileSystemRestricted, ReadOnlyFileSystem) {
    ScratchDir scratch;
    const fs::path mnt = scratch / "mnt";
    fs::create_directory(mnt);
    const std::string report = run_in_child([&]() -> std::string {
        if (!Zarn::Testing::enter_private_mount_namespace() || !mount_tmpfs(mnt, "size=64k")) {
            return std::string(Zarn::Testing::kChildSkipPrefix) + "no private mount namespace";
        }
        Zarn::Testing::write_text(mnt / "existing", "old");
        if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
            return fmt::format("CHILD FAILED: remount read-only: {}", std::strerror(errno));
        }
        return outcome(replace_file(mnt / "existing", as_bytes("new"), {})) + "\n" +
               lock_outcome(mnt / "missing.lock", LockMode::Shared) + "\n" +
               lock_outcome(mnt / "existing", LockMode::Shared) + "\n" +
               Zarn::Testing::read_text(mnt / "existing");
    });
    ZARN_SKIP_IF_CHILD_SKIPPED(report);
    EXPECT_EQ(report,
              fmt::format("phase 1 code 3 FileSystem::replace_file: cannot create temp in '{}' (errno={}: {})\n"
                          "code 2 FileSystem::FileLock: cannot open '{}' (errno=2: No such file or directory)\n"
                          "ok\n"
                          "old",
                          mnt.native(), EROFS, std::strerror(EROFS), (mnt / "missing.lock").native()));
}

TEST(FileSystemRestricted, PermissionsAsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path secret = scratch / "secret";
    const fs::path read_only = scratch / "read_only";
    Zarn::Testing::write_text(secret, "s");
    Zarn::Testing::write_text(read_only, "r");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(read_only.c_str(), 0644), 0);
    const std::string report = run_in_child([&]() -> std::string {
        if (!Zarn::Testing::drop_to_nobody()) return std::string(Zarn::Testing::kChildSkipPrefix) + "cannot become nobody";
        return outcome(Zarn::FileSystem::read_file_bounded(secret, {100})) + "\n" +
               lock_outcome(read_only, LockMode::Shared) + "\n" + lock_outcome(read_only, LockMode::Exclusive);
    });
    ZARN_SKIP_IF_CHILD_SKIPPED(report);
    EXPECT_EQ(report, fmt::format("code 3 FileSystem::read_file: cannot open '{}' (errno=13: Permission denied)\n"
                                  "ok\n"
                                  "code 3 FileSystem::FileLock: cannot open '{}' (errno=13: Permission denied)",
                                  secret.native(), read_only.native()));
}

}  // namespace
