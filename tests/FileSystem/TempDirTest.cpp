// TempDir: unique private creation, and removal that never touches what it did not create.
#include "Zarn/System/TempDir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>
#include <system_error>

#include "System/FileSystemTesting.hpp"
#include "support/CapturedLog.hpp"
#include "FileSystem/FixedEntropy.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::FileSystem::TempDir;
using ZarnTest::FixedEntropy;
using ZarnTest::list_names;
using ZarnTest::read_text;
using ZarnTest::ScopedUmask;
using ZarnTest::ScratchDir;
using ZarnTest::write_text;
namespace seams = Zarn::FileSystem::detail::testing;

// A failure is thrown because the ASSERT macros cannot be used in a function that returns a value;
// GoogleTest reports the exception as a failure of the calling test.
TempDir create_in(const fs::path& base, std::string_view prefix = "t_") {
    auto created = TempDir::create_unique_dir(base, prefix);
    if (!created) throw std::runtime_error(created.error().message);
    return std::move(*created);
}

// A small tree with a nested directory, plus links that lead outside it.
void populate(const fs::path& dir, const fs::path& outside_file, const fs::path& outside_dir) {
    write_text(dir / "file", "x");
    fs::create_directories(dir / "a" / "b" / "c");
    write_text(dir / "a" / "b" / "c" / "deep", "y");
    fs::create_symlink(outside_file, dir / "link_to_file");
    fs::create_symlink(outside_dir, dir / "a" / "link_to_dir");
}

// The constructor takes its base from TMPDIR, while create_unique_dir is given one. An empty
// prefix is allowed and leaves a name of just the 16 digits.
TEST(FileSystemTempDir, NamesArePrefixPlusSixteenHexDigitsWithMode0700UnderTmpdir) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    ScopedUmask umask(022);
    for (std::string prefix : {"p_", ""}) {
        TempDir dir(prefix);
        EXPECT_EQ(dir.path().parent_path(), scratch.path());
        EXPECT_TRUE(std::regex_match(dir.path().filename().string(), std::regex(prefix + "[0-9a-f]{16}")))
            << dir.path();
        struct stat st {};
        ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear as
        // well. A umask of 022 takes nothing away from 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(dir / "upload.tar", dir.path() / "upload.tar");
    }
}

// Joining the base and the name with a fixed slash would give a double one here, and the path
// would no longer match the form that callers compare against.
TEST(FileSystemTempDir, BaseWithTrailingSeparatorGivesDirectChild) {
    ScratchDir scratch("zarn_fs_");
    TempDir dir = create_in(scratch.path().string() + "/", "t_");
    EXPECT_EQ(dir.path().parent_path(), scratch.path());
    EXPECT_EQ(dir.path().string().find("//"), std::string::npos) << dir.path();
}

TEST(FileSystemTempDir, RejectsPrefixWithSlashOrNulAndCreatesNothing) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    // A slash would place the directory somewhere other than directly in the base, and a NUL would
    // cut the name short in a system call. The last prefix needs its explicit length of 3, or the
    // string would end after the first letter.
    for (std::string prefix : {std::string("a/b"), std::string("/"), std::string("ab/"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(prefix);
        auto created = TempDir::create_unique_dir(scratch.path(), prefix);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code, 1);
        EXPECT_EQ(created.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(created.error().message, "TempDir: prefix must not contain '/' or NUL");
        // The two ways of creating report the same refusal differently: the factory returns code
        // 1, while the constructor throws a system_error that carries EEXIST, with the message
        // kept in what().
        try {
            TempDir thrown(prefix);
            ADD_FAILURE() << "constructor did not throw";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(EEXIST, std::generic_category()));
            EXPECT_NE(std::string(error.what()).find("TempDir: prefix must not contain '/' or NUL"), std::string::npos);
        }
        EXPECT_TRUE(list_names(scratch.path()).empty());
    }
}

// The value 0xabc makes each candidate t_0000000000000abc, which already exists, so all 32
// attempts collide. TMPDIR names the same base, so the constructor runs into the same directory.
TEST(FileSystemTempDir, ThirtyTwoCollisionsFailWithAlreadyExists) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    FixedEntropy fixed(0xabc);
    fs::create_directory(scratch / "t_0000000000000abc");
    auto created = TempDir::create_unique_dir(scratch.path(), "t_");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, 4);
    EXPECT_EQ(created.error().system_error, std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(created.error().message,
              "TempDir: failed to create unique directory after 32 attempts (errno=17: File exists)");
    try {
        TempDir thrown("t_");
        ADD_FAILURE() << "constructor did not throw";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EEXIST, std::generic_category()));
    }
    // The directory that was in the way has to remain, since neither failed creation owns it.
    EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{"t_0000000000000abc"});
}

// A missing base gives ENOENT, which is reported with the full path that was tried. Only a name
// that is already taken leads to the message about 32 attempts. The fixed entropy makes the path
// predictable.
TEST(FileSystemTempDir, MkdirFailureNamesTheCandidate) {
    ScratchDir scratch("zarn_fs_");
    FixedEntropy fixed(1);
    auto created = TempDir::create_unique_dir(scratch / "missing", "t_");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, 2);
    EXPECT_EQ(created.error().message, fmt::format("TempDir: failed creating '{}' (errno=2: No such file or directory)",
                                                   (scratch / "missing" / "t_0000000000000001").native()));
}

// Removal has to unlink the links themselves. Following link_to_dir would delete inner, which lies
// outside the tree.
TEST(FileSystemTempDir, DestructionRemovesTreeButNotWhatLinksPointTo) {
    ScratchDir scratch("zarn_fs_");
    write_text(scratch / "outside_file", "keep");
    fs::create_directory(scratch / "outside_dir");
    write_text(scratch / "outside_dir" / "inner", "keep too");
    // The path is copied into a variable outside the block because it is checked after the TempDir
    // has been destroyed.
    fs::path path;
    {
        TempDir dir = create_in(scratch.path());
        path = dir.path();
        populate(path, scratch / "outside_file", scratch / "outside_dir");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(read_text(scratch / "outside_file"), "keep");
    EXPECT_EQ(read_text(scratch / "outside_dir" / "inner"), "keep too");
}

// Replaces the directory at `path` (moved aside to `aside`) by another kind of entry.
enum class Replacement { Symlink, File, Directory };

// The name still exists at destruction but no longer stands for the directory that was created.
// Both the original, now at aside, and whatever took its place must survive.
TEST(FileSystemTempDir, DestructionDeletesNothingWhenPathWasReplaced) {
    for (Replacement replacement : {Replacement::Symlink, Replacement::File, Replacement::Directory}) {
        SCOPED_TRACE(static_cast<int>(replacement));
        ScratchDir scratch("zarn_fs_");
        const fs::path aside = scratch / "aside";
        fs::path path;
        {
            TempDir dir = create_in(scratch.path());
            path = dir.path();
            write_text(dir / "mine", "original");
            fs::rename(path, aside);
            switch (replacement) {
                // This link leads back to the very directory that was created, so a check that
                // followed it would find the right directory and empty it.
                case Replacement::Symlink: fs::create_directory_symlink(aside, path); break;
                case Replacement::File: write_text(path, "a file"); break;
                case Replacement::Directory:
                    // This is the hardest case to tell apart: the same kind of entry, the same
                    // owner and the same path, so only the identity of the directory differs.
                    fs::create_directory(path);
                    write_text(path / "theirs", "other");
                    break;
            }
        }
        EXPECT_EQ(read_text(aside / "mine"), "original");
        switch (replacement) {
            case Replacement::Symlink: EXPECT_TRUE(fs::is_symlink(path)); break;
            case Replacement::File: EXPECT_EQ(read_text(path), "a file"); break;
            case Replacement::Directory: EXPECT_EQ(read_text(path / "theirs"), "other"); break;
        }
    }
}

// Here the directory is still the one that was created and only its owner has changed, which is
// enough to leave it alone.
TEST(FileSystemTempDir, DestructionDeletesNothingOwnedByAnotherUser) {
    ScratchDir scratch("zarn_fs_");
    fs::path path;
    {
        TempDir dir = create_in(scratch.path());
        path = dir.path();
        write_text(dir / "mine", "kept");
        // Changing the owner takes privileges. On a skip the owner is unchanged, so the destructor
        // removes the directory as usual.
        if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown without privileges";
    }
    EXPECT_EQ(read_text(path / "mine"), "kept");
}

// A directory swapped in between the path check and the open must not be removed, not even
// when it is empty, and the original's contents stay.
TEST(FileSystemTempDir, DirectorySwappedInAfterPathCheckIsNotRemoved) {
    ScratchDir scratch("zarn_fs_");
    const fs::path aside = scratch / "aside";
    fs::path path;
    int hook_calls = 0;
    {
        TempDir dir = create_in(scratch.path());
        path = dir.path();
        write_text(dir / "mine", "original");
        // The hook runs after the path has been checked and before the directory is opened, which
        // is the moment to simulate a swap. The replacement is empty, so a plain rmdir on the path
        // would succeed and be noticed below.
        seams::FileSystemFaultGuard swap({.before_tempdir_open = [&](const fs::path& target) {
            ++hook_calls;
            fs::rename(target, aside);
            fs::create_directory(target);
        }});
        ZarnTest::CapturedLog log;
        dir.remove_if_owned();
        EXPECT_EQ(log.messages("FileSystem"),
                  std::vector<std::string>{fmt::format("TempDir: removed '{}'", path.native())});
    }
    EXPECT_EQ(hook_calls, 1);  // the destructor found the swapped-in directory and stopped at lstat
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(read_text(aside / "mine"), "original");
}

// At each moment one object at most owns a given directory. The moved-from object has an empty
// path, and destroying it or moving from it again must not touch the directory that now belongs to
// another object.
TEST(FileSystemTempDir, MovesTransferOwnership) {
    ScratchDir scratch("zarn_fs_");
    TempDir first = create_in(scratch.path());
    const fs::path first_path = first.path();
    TempDir second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), first_path);

    TempDir third = create_in(scratch.path());
    const fs::path third_path = third.path();
    // Assignment has to remove the directory held so far before taking over the new one; otherwise
    // nothing would own it any more and it would stay behind.
    third = std::move(second);  // removes the directory third owned
    EXPECT_FALSE(fs::exists(third_path));
    EXPECT_TRUE(fs::exists(first_path));
    { TempDir moved_from(std::move(first)); }  // owns nothing: removes nothing
    EXPECT_TRUE(fs::exists(first_path));
    third.remove_if_owned();
    EXPECT_FALSE(fs::exists(first_path));
}

// Removal is attempted three times, by two calls and the destructor, but only the first finds
// something to remove and logs it.
TEST(FileSystemTempDir, LogsCreationAndOneRemoval) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::CapturedLog log;
    fs::path path;
    {
        TempDir dir = create_in(scratch.path());
        path = dir.path();
        dir.remove_if_owned();
        dir.remove_if_owned();  // the path is gone: nothing happens, nothing is logged
    }
    EXPECT_EQ(log.messages("FileSystem", Zarn::Log::Level::Debug),
              (std::vector<std::string>{fmt::format("TempDir: created '{}'", path.native()),
                                        fmt::format("TempDir: removed '{}'", path.native())}));
}

TEST(FileSystemTempDir, ThrowingLogSinkNeverEscapesRemoval) {
    ScratchDir scratch("zarn_fs_");
    TempDir by_call = create_in(scratch.path());
    TempDir by_destructor = create_in(scratch.path());
    TempDir by_assignment = create_in(scratch.path());
    TempDir replacement = create_in(scratch.path());
    // The sink is installed after the four directories exist, because a throwing log would make
    // their creation fail. It is also destroyed before them, so the last directory is removed with
    // normal logging.
    ZarnTest::ThrowingLogSink sink;

    EXPECT_NO_THROW(by_call.remove_if_owned());
    EXPECT_NO_THROW({ TempDir gone(std::move(by_destructor)); });
    // The assignment removes the directory that by_assignment held, which logs and so meets the
    // throwing sink. The transfer must still be completed.
    EXPECT_NO_THROW(by_assignment = std::move(replacement));
    // One call for each of the three removals shows that the sink really was reached and that its
    // exceptions were swallowed, not avoided.
    EXPECT_EQ(sink.calls(), 3);
    // The one entry left is the directory taken over from replacement, which by_assignment now
    // owns.
    EXPECT_EQ(list_names(scratch.path()), std::vector<std::string>{by_assignment.path().filename().string()});
}

// Creation differs from removal in letting the exception through. The caller then gets no object
// that could clean up, so the directory must already be gone.
TEST(FileSystemTempDir, ThrowingLogSinkAtCreationPropagatesAndLeavesNothing) {
    ScratchDir scratch("zarn_fs_");
    ZarnTest::ThrowingLogSink sink;
    EXPECT_THROW((void)TempDir::create_unique_dir(scratch.path(), "t_"), std::runtime_error);
    EXPECT_TRUE(list_names(scratch.path()).empty());
}

// With 2000 levels, a removal that kept one descriptor open for each level would need 2000 at
// once, more than a common limit of 1024 open files.
TEST(FileSystemTempDir, DeeplyNestedTreeIsRemoved) {
    ScratchDir scratch("zarn_fs_");
    fs::path path;
    {
        TempDir dir = create_in(scratch.path());
        path = dir.path();
        // Built relative to descriptors: the full path would exceed PATH_MAX.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int depth = 0; depth < 2000; ++depth) {
            ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
            // The child is opened before its parent is closed, since the name d is resolved
            // relative to the parent. No more than two of these descriptors are open at a time.
            const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(child, 0);
            fd = child;
        }
        ::close(fd);
    }
    // The tree is gone only if removal reached the innermost level, since a directory that still
    // has an entry cannot be deleted.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
