// File primitives where the system says no: full and read-only file systems (in a private
// mount namespace) and files this user may not read or write (in a child running as nobody).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Zarn/System/Path.hpp"
#include "support/Forked.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::FileLock;
using Zarn::FileSystem::LockMode;
using Zarn::FileSystem::replace_file;
using Zarn::FileSystem::ReplaceDurability;
using ZarnTest::as_bytes;
using ZarnTest::ScratchDir;

// One line per result: "<code> <message>" or "ok".
template <typename T, typename E>
std::string describe(const std::expected<T, E>& result) {
    // The success value is not printed, so a test that needs more than ok has to add it to its
    // report.
    if (result) return "ok";
    // The branch is chosen at compile time because only ReplaceFailure has a phase and a nested
    // error; the other error types would not compile in the first form.
    if constexpr (std::is_same_v<E, Zarn::FileSystem::ReplaceFailure>) {
        return fmt::format("phase {} code {} {}", static_cast<int>(result.error().phase), result.error().error.code,
                           result.error().error.message);
    } else {
        return fmt::format("code {} {}", result.error().code, result.error().message);
    }
}

// The outcome has three forms: an error, success with an empty optional, which means that the lock
// is held elsewhere, and success with a lock. The empty optional has to be tested first, since
// describe would report it as ok.
std::string lock_outcome(const fs::path& path, LockMode mode) {
    auto held = FileLock::acquire(path, mode, true);
    if (held && !held->has_value()) return "busy";
    return describe(held);
}

constexpr int kSkipped = 77;

// Runs `body` in a forked child: its report comes back as the diagnostics, a skip as exit code 77.
ZarnTest::ForkedOutcome run_reporting(const std::function<std::optional<std::string>()>& body) {
    // The child hands back text because a failed expectation recorded in a forked process would
    // never reach the parent's test result. An empty optional means that the environment could not
    // be set up, which is a skip and not a failure.
    return ZarnTest::run_forked([&] {
        const std::optional<std::string> report = body();
        if (!report) return kSkipped;
        std::fputs(report->c_str(), stderr);
        return 0;
    });
}

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body. The skip is checked first, since a skipped child has no report to compare.
#define SKIP_OR_EXPECT_REPORT(result, expected)                                   \
    do {                                                                          \
        if ((result).exit_code == kSkipped) GTEST_SKIP() << (result).diagnostics; \
        EXPECT_EQ((result).exit_code, 0);                                         \
        EXPECT_EQ((result).diagnostics, (expected));                              \
    } while (false)

// A new mount namespace whose mounts do not propagate back to the host.
bool enter_private_mount_namespace() {
    // The order matters: unshare must succeed before propagation is changed, or the change would
    // hit the host's own mounts. The recursive private flag is needed because a new namespace
    // starts with the propagation settings of the old one.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool drop_to_nobody() {
    constexpr uid_t kNobody = 65534;
    // The user id goes last, since after setuid the process no longer has the right to change its
    // groups. Clearing the supplementary groups keeps access inherited from root's groups from
    // hiding a refusal.
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

bool mount_tmpfs(const fs::path& where, const char* options) {
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
}

// The file system holds 64 KiB and the data is 1 MiB, sixteen times as much, so the write runs out
// of space after the temporary file has been created.
TEST(FileSystemRestricted, FullFileSystemFailsTheWriteAndRemovesTheTemporary) {
    ScratchDir scratch("zarn_fs_");
    const fs::path mnt = scratch / "mnt";
    fs::create_directory(mnt);
    const auto child = run_reporting([&]() -> std::optional<std::string> {
        if (!enter_private_mount_namespace() || !mount_tmpfs(mnt, "size=64k")) return std::nullopt;
        const std::string big(1 << 20, 'b');
        std::string lines =
            describe(replace_file(mnt / "target", as_bytes(big), {ReplaceDurability::Durable, 0644, {}}));
        // The entries are counted in the child because the mount exists only in its namespace; the
        // parent would see the empty directory underneath.
        lines += fmt::format("\nentries {}", std::distance(fs::directory_iterator(mnt), fs::directory_iterator()));
        return lines;
    });
    SKIP_OR_EXPECT_REPORT(child,
                          fmt::format("phase 2 code 11 FileSystem::replace_file: write failed for '{}' (errno={}: {})\n"
                                      "entries 0",
                                      (mnt / "target").native(), ENOSPC, std::strerror(ENOSPC)));
}

TEST(FileSystemRestricted, ReadOnlyFileSystem) {
    ScratchDir scratch("zarn_fs_");
    const fs::path mnt = scratch / "mnt";
    fs::create_directory(mnt);
    const auto child = run_reporting([&]() -> std::optional<std::string> {
        if (!enter_private_mount_namespace() || !mount_tmpfs(mnt, "size=64k")) return std::nullopt;
        // The file has to be written before the remount, which makes any later write impossible.
        ZarnTest::write_text(mnt / "existing", "old");
        // A remount sets the flags anew, so MS_NOSUID and MS_NODEV are repeated here to keep them.
        if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
            // By now the private mount has worked, so a failing remount is returned as text. The
            // comparison then fails and shows the reason, where an empty optional would skip the
            // test.
            return fmt::format("remount read-only failed: {}", std::strerror(errno));
        }
        // Replacing needs a new file in the directory and stops at phase 1. A shared lock on a
        // file that exists still works without write access, but one on a missing file is reported
        // as missing, with code 2. The last part shows that the old contents are intact.
        return describe(replace_file(mnt / "existing", as_bytes("new"), {})) + "\n" +
               lock_outcome(mnt / "missing.lock", LockMode::Shared) + "\n" +
               lock_outcome(mnt / "existing", LockMode::Shared) + "\n" + ZarnTest::read_text(mnt / "existing");
    });
    SKIP_OR_EXPECT_REPORT(
        child, fmt::format("phase 1 code 3 FileSystem::replace_file: cannot create temp in '{}' (errno={}: {})\n"
                           "code 2 FileSystem::FileLock: cannot open '{}' (errno=2: No such file or directory)\n"
                           "ok\n"
                           "old",
                           mnt.native(), EROFS, std::strerror(EROFS), (mnt / "missing.lock").native()));
}

TEST(FileSystemRestricted, PermissionsAsAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ScratchDir scratch("zarn_fs_");
    // The other user must be able to pass through the scratch directory. Otherwise each open would
    // be refused there, and the modes of the files would not be tested.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path secret = scratch / "secret";
    const fs::path read_only = scratch / "read_only";
    ZarnTest::write_text(secret, "s");
    ZarnTest::write_text(read_only, "r");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(read_only.c_str(), 0644), 0);
    // Giving up root cannot be undone, so it happens in the child while the parent keeps its
    // rights for cleaning up.
    const auto child = run_reporting([&]() -> std::optional<std::string> {
        if (!drop_to_nobody()) return std::nullopt;
        // Mode 0600 denies reading altogether. Mode 0644 lets another user read, which is enough
        // for a shared lock, while the exclusive lock is refused when the file is opened, so the
        // result is code 3 and not busy.
        return describe(Zarn::FileSystem::read_file_bounded(secret, {100})) + "\n" +
               lock_outcome(read_only, LockMode::Shared) + "\n" + lock_outcome(read_only, LockMode::Exclusive);
    });
    SKIP_OR_EXPECT_REPORT(child,
                          fmt::format("code 3 FileSystem::read_file: cannot open '{}' (errno=13: Permission denied)\n"
                                      "ok\n"
                                      "code 3 FileSystem::FileLock: cannot open '{}' (errno=13: Permission denied)",
                                      secret.native(), read_only.native()));
}

}  // namespace
