// Tests of the path and metadata services: containment, lstat records, confined resolution, directory fsync.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Platform;
using Zarn::Result::ErrorKind;
using Zarn::System::SystemErrorCode;

// A private scratch directory, canonical so that expected paths compare exactly.
class BuildPlatformFs : public ::testing::Test {
  protected:
    // Returns the full path under dir_, ready to use in expected results. Existing directories are
    // accepted, so tests may build overlapping trees.
    fs::path make_dir(const fs::path& relative) {
        fs::create_directories(dir_ / relative);
        return dir_ / relative;
    }
    fs::path make_file(const fs::path& relative, std::string_view bytes = "x") {
        ZarnTest::write_text(dir_ / relative, bytes);
        return dir_ / relative;
    }
    // Takes the link first and the target second, the reverse of create_symlink. The target is
    // stored as given: a relative one is read from the link's own directory, and it need not
    // exist.
    fs::path make_link(const fs::path& relative, const fs::path& target) {
        fs::create_symlink(target, dir_ / relative);
        return dir_ / relative;
    }

    // Declared before dir_ because dir_ is initialized from its path.
    ZarnTest::ScratchDir scratch_{"zarn_build_path_"};
    fs::path dir_ = fs::canonical(scratch_.path());
};

// Checks all four parts of an error. An error_number of 0 stands for a failure that carries no
// system error.
void expect_system_error(const Zarn::Result::Error& error, SystemErrorCode code, int error_number,
                         const std::string& message) {
    EXPECT_EQ(error.domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(error.code, static_cast<int>(code));
    EXPECT_EQ(error.system_error.value(), error_number);
    EXPECT_EQ(error.message, message);
}

TEST(BuildPlatformPath, PathIsWithin) {
    struct Case {
        const char* root;
        const char* candidate;
        bool within;
    };
    // The comparison works on normalized text, not on the disk. "/r/../x" becomes "/x" and falls
    // outside, while "/r/x/../../r/y" becomes "/r/y" and stays inside. Whole components count, so
    // "/rx" is not within "/r". An empty root accepts even an absolute path, but relative and
    // absolute paths otherwise do not match.
    const std::vector<Case> cases = {
        {"/r", "/r/../x", false},  {"/r/", "/r", true},     {"/r", "/rx", false},           {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b/", true},   {"/a/b", "/a", false},   {"/a/b/", "/a/b/c", true},      {"/r", "r/x", false},
        {"r", "/r/x", false},      {"", "/anything", true}, {".", "any/thing", true},       {"/r/./s", "/r/s/t", true},
        {"/r/x/..", "/r/y", true}, {"/", "/etc", true},     {"/r", "/r/x/../../r/y", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_is_within(c.root, c.candidate), c.within) << c.root << " | " << c.candidate;
    }
}

TEST_F(BuildPlatformFs, StatMissingPathsAreNoError) {
    make_file("regularfile");
    // The two paths fail differently in lstat: ENOENT for the first, ENOTDIR for the second, whose
    // parent is a regular file. Both must come back as a successful record with exists false and
    // the fields zeroed.
    for (const fs::path& missing : {dir_ / "missing", dir_ / "regularfile" / "child"}) {
        auto meta = stat_lstat(missing);
        ASSERT_TRUE(meta) << meta.error().message;
        EXPECT_FALSE(meta->exists);
        EXPECT_EQ(meta->ino, 0U);
        EXPECT_EQ(meta->mode, 0U);
    }
}

TEST_F(BuildPlatformFs, StatRegularFileAndDirectory) {
    const fs::path file = make_file("f", "12345");
    // The set-user-id bit shows that mode keeps the special bits as well as the permissions; the
    // expected value also proves that the file type bits are removed.
    ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
    struct stat st {};
    // Device, inode and times cannot be known in advance, so a direct lstat supplies the expected
    // values.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    auto meta = stat_lstat(file);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->exists);
    EXPECT_TRUE(meta->is_regular);
    EXPECT_FALSE(meta->is_directory || meta->is_symlink);
    EXPECT_EQ(meta->mode, 04755U);
    EXPECT_EQ(meta->size, 5);
    EXPECT_EQ(meta->ino, st.st_ino);
    EXPECT_EQ(meta->dev, st.st_dev);
    EXPECT_EQ(meta->nlink, 1U);
    EXPECT_EQ(meta->mtime_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(meta->mtime_nsec, st.st_mtim.tv_nsec);
    EXPECT_TRUE(meta->symlink_target.empty());

    auto dir = stat_lstat(make_dir("d"));
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_directory);
    EXPECT_FALSE(dir->is_regular);
}

TEST_F(BuildPlatformFs, StatDanglingLinkIsNotFollowed) {
    const std::string target = "../nowhere/at/all";
    auto meta = stat_lstat(make_link("dangling", target));
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->exists);
    EXPECT_TRUE(meta->is_symlink);
    EXPECT_FALSE(meta->is_regular);
    EXPECT_EQ(meta->symlink_target, target);
    // For an ordinary link lstat reports the length of the target text, 17 here, although the
    // target does not exist.
    EXPECT_EQ(meta->size, static_cast<std::int64_t>(target.size()));
}

// /proc links report a size unrelated to their target (0 for cwd, 64 for fd links), so a target
// longer than the first buffer must be read again with a larger one.
TEST_F(BuildPlatformFs, StatProcLinksWithLongTargets) {
    // Two components, because a single name may not exceed 255 bytes on common Linux file systems;
    // together they pass 256 bytes whatever the scratch path is.
    const fs::path deep = make_dir(std::string(200, 'a') + "/" + std::string(150, 'b'));
    ASSERT_GT(deep.string().size(), 256U);

    const int fd = ::open((deep / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The link under /proc/self/fd exists only while the descriptor is open, so it is read before
    // close. The result is asserted after close, so a failure leaks no descriptor.
    auto fd_link = stat_lstat(fs::path("/proc/self/fd") / std::to_string(fd));
    ::close(fd);
    ASSERT_TRUE(fd_link);
    EXPECT_EQ(fd_link->symlink_target, (deep / "file").string());

    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is restored before the first
    // assertion that could leave the test.
    fs::current_path(deep);
    auto cwd_link = stat_lstat("/proc/self/cwd");
    fs::current_path(previous);
    ASSERT_TRUE(cwd_link);
    EXPECT_EQ(cwd_link->size, 0);
    EXPECT_EQ(cwd_link->symlink_target, deep.string());
}

TEST_F(BuildPlatformFs, StatReportsOtherFailures) {
    // Longer than a file name may be, so lstat gives ENAMETOOLONG. Unlike a missing path, this is
    // an error and not an empty record.
    const std::string too_long(5000, 'n');
    auto meta = stat_lstat(dir_ / too_long);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(meta.error().system_error.value(), ENAMETOOLONG);
    EXPECT_TRUE(meta.error().message.starts_with("stat_lstat: lstat failed for '"));
}

TEST_F(BuildPlatformFs, ResolveFollowsLinksIntoRoots) {
    const fs::path root = make_dir("root");
    const fs::path extra = make_dir("extra/inside");
    make_dir("outside/b");
    make_dir("root/real/f");
    make_dir("root/d");
    // Leaves the root, and is accepted only because the first case passes dir_/extra as an extra
    // root. The final "b" does not exist, so the result may name a path that is yet to be created.
    make_link("root/a", extra);
    make_link("root/out", dir_ / "outside");
    // Leads out through outside/back, which is itself a link into root/real.
    make_link("root/away", dir_ / "outside/back");
    make_link("outside/back", root / "real");
    // A relative target, resolved against root, where the link lies.
    make_link("root/rel", "d");

    struct Case {
        fs::path path;
        std::vector<fs::path> extra_roots;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"a/b", {dir_ / "extra"}, extra / "b"},
        // ".." is collapsed before the link is read: it removes the link's own name.
        {"out/../d", {}, root / "d"},
        // Leaving the roots on the way is fine when the end is inside.
        {"away/f", {}, root / "real/f"},
        {"rel/x", {}, root / "d/x"},
        {"d/missing/x/../y", {}, root / "d/missing/y"},
        {root / "d", {}, root / "d"},
        {"d", {dir_ / "loop/sub", "", dir_ / "extra"}, root / "d"},
    };
    // Makes the extra root "loop/sub" of the last case impossible to canonicalize. Neither it nor
    // the empty extra root may fail the call, since "d" lies under the main root. The table only
    // builds path values, so the link can be created after it.
    make_link("loop", "loop");
    for (const auto& c : cases) {
        auto resolved = resolve_confined_path(root, c.path, c.extra_roots);
        ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message;
        EXPECT_EQ(*resolved, c.expected) << c.path;
    }
}

TEST_F(BuildPlatformFs, ResolveRefusesEscapes) {
    const fs::path root = make_dir("root");
    make_dir("outside/b");
    make_link("root/a", dir_ / "outside");
    make_link("alias", root);
    // Three ways out: through a link inside the root, by "..", and by an absolute path. The extra
    // root "elsewhere" does not exist and must not widen what is allowed.
    for (const char* path : {"a/b", "../outside", "/etc"}) {
        // The message names the canonical root even when the caller passed a link to it.
        auto resolved = resolve_confined_path(dir_ / "alias", path, {dir_ / "elsewhere"});
        ASSERT_FALSE(resolved) << path;
        expect_system_error(resolved.error(), SystemErrorCode::PermissionDenied, EACCES,
                            "resolve_confined_path: '" + std::string(path) + "' escapes declared roots (root='" +
                                root.string() + "') (errno=13: Permission denied)");
    }
}

TEST_F(BuildPlatformFs, ResolveLinkChains) {
    const fs::path root = make_dir("root");
    make_dir("root/end");
    // l1 -> l2 -> ... -> l40 -> end, and m1 -> ... -> m41 -> end.
    for (int i = 1; i <= 40; ++i) {
        // Each link points to the next and the last to "end", so resolving l1 follows exactly 40
        // links.
        make_link("root/l" + std::to_string(i), i == 40 ? "end" : "l" + std::to_string(i + 1));
    }
    for (int i = 1; i <= 41; ++i) {
        make_link("root/m" + std::to_string(i), i == 41 ? "end" : "m" + std::to_string(i + 1));
    }
    make_link("root/self", "self");

    auto forty = resolve_confined_path(root, "l1/x");
    // Forty links are still accepted, and the missing "x" is appended to the final directory.
    ASSERT_TRUE(forty) << forty.error().message;
    EXPECT_EQ(*forty, root / "end/x");

    struct Case {
        const char* path;
        fs::path at;
    };
    // The message names the link at which the limit is passed. For m1 that is m41, the 41st link,
    // although the chain does end; "self" comes back to itself until the same limit stops it.
    for (const Case& c : {Case{"m1", root / "m41"}, Case{"self/x", root / "self"}}) {
        auto resolved = resolve_confined_path(root, c.path);
        ASSERT_FALSE(resolved) << c.path;
        expect_system_error(resolved.error(), SystemErrorCode::InvalidArgument, ELOOP,
                            "resolve_confined_path: symlink loop detected at '" + c.at.string() +
                                "' (errno=40: Too many levels of symbolic links)");
    }
}

TEST_F(BuildPlatformFs, ResolveRejectsEmptyRoot) {
    // path_is_within accepts anything under an empty root, so the resolver has to refuse such a
    // root itself, or "/etc/passwd" would pass as contained.
    auto resolved = resolve_confined_path("", "/etc/passwd");
    ASSERT_FALSE(resolved);
    expect_system_error(resolved.error(), SystemErrorCode::InvalidArgument, 0,
                        "resolve_confined_path: cannot canonicalize root ''");
}

TEST_F(BuildPlatformFs, ResolveReportsUncanonicalRoot) {
    make_link("loop", "loop");
    // A main root that cannot be canonicalized fails the call, unlike an extra root. The code is
    // IoError here, while a loop met below a valid root gives InvalidArgument with the same ELOOP.
    auto resolved = resolve_confined_path(dir_ / "loop/sub", "x");
    ASSERT_FALSE(resolved);
    expect_system_error(resolved.error(), SystemErrorCode::IoError, ELOOP,
                        "resolve_confined_path: cannot canonicalize root '" + (dir_ / "loop/sub").string() +
                            "' (errno=40: Too many levels of symbolic links)");
}

TEST(BuildPlatformPath, CurrentExecutablePath) {
    auto exe = current_executable_path();
    ASSERT_TRUE(exe) << exe.error().message;
    // Ties the test to the name of the test binary; renaming that binary requires a change here.
    EXPECT_EQ(exe->filename(), "test_Build");
    EXPECT_TRUE(exe->is_absolute());
}

TEST_F(BuildPlatformFs, FsyncDirectory) {
    EXPECT_TRUE(fsync_directory(dir_));
    // procfs answers EINVAL: it cannot sync directories, which is no failure.
    EXPECT_TRUE(fsync_directory("/proc"));

    // Only the sync step may be forgiven as it is for /proc; failing to open the directory is
    // still reported.
    auto missing = fsync_directory(dir_ / "missing");
    ASSERT_FALSE(missing);
    expect_system_error(
        missing.error(), SystemErrorCode::NotFound, ENOENT,
        "fsync_directory: open failed for '" + (dir_ / "missing").string() + "' (errno=2: No such file or directory)");
    // A regular file is refused with ENOTDIR instead of being synced as a file.
    auto file = fsync_directory(make_file("f"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    EXPECT_EQ(file.error().system_error.value(), ENOTDIR);
}

}  // namespace
