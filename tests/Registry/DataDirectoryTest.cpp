// The data directory at start: failures name the directory and the system's reason, nothing the
// registry makes inside it may be a link or another kind of file, a refused start makes nothing, and
// a start flushes the data directory's file system before it serves.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Build/Platform/FileOpsTesting.hpp"
#include "Zarn/System/ReplaceFile.hpp"
#include "Registry/BlobStore.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "support/Forked.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;
namespace fs = std::filesystem;

namespace {

constexpr int kSkipped = 77;
constexpr std::string_view kCannotCreate = "RegistryService::open: cannot create data directories; caused by: ";

// The whole error chain of a failed open, or "opened" when the registry opened.
std::string open_outcome(const fs::path& data_dir) {
    RegistryConfig config;
    config.data_dir = data_dir;
    auto opened = RegistryService::open(std::move(config));
    return opened ? std::string("opened") : Zarn::Result::format_chain(opened.error());
}

// open_outcome as the unprivileged user "nobody" would see it, in a forked child; nothing when the
// privileges cannot be dropped here.
std::optional<std::string> open_outcome_as_nobody(const fs::path& data_dir) {
    const ForkedOutcome child = run_forked([&] {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return kSkipped;
        std::fputs(open_outcome(data_dir).c_str(), stderr);
        return 0;
    });
    if (child.exit_code == kSkipped) return std::nullopt;
    EXPECT_EQ(child.exit_code, 0);
    return child.diagnostics;
}

// A data directory with only what a first start makes in it.
fs::path opened_registry(const fs::path& data_dir) {
    EXPECT_EQ(open_outcome(data_dir), "opened");
    return data_dir;
}

std::string refused_link(const fs::path& data_dir, const fs::path& link) {
    return fmt::format(
        "RegistryService::open: cannot use data directory '{}'; caused by: Registry: '{}' is a "
        "symbolic link; no link inside the data directory is followed: make it a real directory",
        data_dir.native(), link.native());
}

class RegistryDataDirectory : public ::testing::Test {
  protected:
    RegistryDataDirectory() {
        // The unprivileged cases must reach the directories below.
        fs::permissions(scratch.path(), fs::perms(0755));
    }

    ScratchDir scratch{"registry_data_dir_"};
    ScratchDir outside{"registry_data_dir_outside_"};
};

}  // namespace

TEST_F(RegistryDataDirectory, FailuresNameThePathAndTheCause) {
    write_text(scratch / "file", "not a directory");
    fs::create_directories(scratch / "cas-is-a-file");
    write_text(scratch / "cas-is-a-file" / "cas", "not a directory");
    const struct {
        fs::path data_dir;
        std::string expected;
    } cases[] = {
        {scratch / "file" / "data", fmt::format("{}Registry: cannot create directory '{}'{}", kCannotCreate,
                                                (scratch / "file" / "data").native(), errno_suffix(ENOTDIR))},
        {scratch / "file", fmt::format("{}Registry: cannot create directory '{}'{}", kCannotCreate,
                                       (scratch / "file").native(), errno_suffix(ENOTDIR))},
        {scratch / "cas-is-a-file", fmt::format("{}Registry: '{}' is not a directory", kCannotCreate,
                                                (scratch / "cas-is-a-file" / "cas").native())},
        {"/proc/qel-registry-data", fmt::format("{}Registry: cannot create directory '/proc/qel-registry-data'{}",
                                                kCannotCreate, errno_suffix(ENOENT))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir.native());
        EXPECT_EQ(open_outcome(c.data_dir), c.expected);
    }
    EXPECT_EQ(read_text(scratch / "cas-is-a-file" / "cas"), "not a directory");
}

TEST_F(RegistryDataDirectory, PermissionFailuresNameThePathAndTheCause) {
    const fs::path locked_parent = scratch / "locked";
    fs::create_directories(locked_parent);
    fs::permissions(locked_parent, fs::perms(0555));
    const fs::path unreadable = scratch / "unreadable";
    ASSERT_EQ(open_outcome(unreadable), "opened");
    fs::permissions(unreadable, fs::perms(0700));  // the owner's (root's) alone

    const auto below_locked = open_outcome_as_nobody(locked_parent / "data");
    if (!below_locked) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(*below_locked, fmt::format("{}Registry: cannot create directory '{}'{}", kCannotCreate,
                                         (locked_parent / "data").native(), errno_suffix(EACCES)));
    EXPECT_FALSE(fs::exists(locked_parent / "data"));
    // An existing directory that may not be entered is no directory to create.
    EXPECT_EQ(open_outcome_as_nobody(unreadable),
              fmt::format("RegistryService::open: cannot use data directory '{}'; caused by: Registry: cannot read "
                          "directory '{}'{}",
                          unreadable.native(), unreadable.native(), errno_suffix(EACCES)));
    const fs::path closed_parent = scratch / "closed";
    fs::create_directories(closed_parent / "data");
    fs::permissions(closed_parent, fs::perms(0700));
    EXPECT_EQ(open_outcome_as_nobody(closed_parent / "data"),
              fmt::format("RegistryService::open: cannot use data directory '{}'; caused by: Registry: cannot "
                          "inspect '{}'{}",
                          (closed_parent / "data").native(), (closed_parent / "data").native(), errno_suffix(EACCES)));

    // One store that may not be completed refuses the start before another is made.
    const fs::path shared = scratch / "shared";
    fs::create_directories(shared / "action-cache");
    fs::permissions(shared, fs::perms(0777));
    const std::vector<std::string> before = list_tree(shared);
    EXPECT_EQ(open_outcome_as_nobody(shared),
              fmt::format("{}Registry: cannot create directory '{}'{}", kCannotCreate,
                          (shared / "action-cache" / "blobs").native(), errno_suffix(EACCES)));
    EXPECT_EQ(list_tree(shared), before);
}

TEST_F(RegistryDataDirectory, ARefusedStartMakesNothing) {
    const auto link_to_outside = [&](const fs::path& path) { fs::create_directory_symlink(outside.path(), path); };
    const fs::path busy = opened_registry(scratch / "busy");
    RegistryConfig holder;
    holder.data_dir = busy;
    const auto running = RegistryService::open(std::move(holder));
    ASSERT_TRUE(running);
    fs::remove_all(busy / "action-cache");

    const struct {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::function<std::string(const fs::path&)> expected;  // the start of the error chain
    } cases[] = {
        {"linked-store-beside-a-missing-one", [&](const fs::path& dir) { link_to_outside(dir / "cas"); },
         [](const fs::path& dir) {
             return fmt::format(
                 "{}Registry: '{}' is a symbolic link; no link inside the data directory is followed: "
                 "make it a real directory",
                 kCannotCreate, (dir / "cas").native());
         }},
        {"file-store-beside-a-missing-one", [](const fs::path& dir) { write_text(dir / "action-cache", "a file"); },
         [](const fs::path& dir) {
             return fmt::format("{}Registry: '{}' is not a directory", kCannotCreate, (dir / "action-cache").native());
         }},
        {"linked-tmp-without-stores", [&](const fs::path& dir) { link_to_outside(dir / "tmp"); },
         [](const fs::path& dir) { return refused_link(dir, dir / "tmp"); }},
        {"linked-shard-beside-a-missing-store",
         [&](const fs::path& dir) {
             fs::create_directories(dir / "cas" / "blobs");
             link_to_outside(dir / "cas" / "blobs" / "ab");
         },
         [](const fs::path& dir) { return refused_link(dir, dir / "cas" / "blobs" / "ab"); }},
        {"corrupt-document-without-stores",
         [](const fs::path& dir) { write_text(dir / "metadata.v1.json", R"({"schema_version":1,"users":[)"); },
         [](const fs::path& dir) {
             return fmt::format(
                 "RegistryService::open: cannot load metadata document '{}' (it is left as it is); caused by: "
                 "corrupt registry metadata JSON",
                 (dir / "metadata.v1.json").native());
         }},
        {"dangling-document-without-stores",
         [&](const fs::path& dir) { fs::create_symlink(outside / "nowhere", dir / "metadata.v1.json"); },
         [](const fs::path&) { return std::string(); }},
        {"busy", [](const fs::path&) {},
         [](const fs::path& dir) {
             return fmt::format(
                 "RegistryService::open: data directory '{}' is in use by another process, which holds its lock "
                 "(taken on the directory itself, not on a file in it)",
                 dir.native());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data_dir = c.name == "busy" ? busy : scratch / c.name;
        fs::create_directories(data_dir);
        c.prepare(data_dir);
        const std::vector<std::string> before = list_tree(data_dir);
        const std::string outcome = open_outcome(data_dir);
        EXPECT_NE(outcome, "opened");
        EXPECT_TRUE(outcome.starts_with(c.expected(data_dir))) << outcome;
        EXPECT_EQ(list_tree(data_dir), before);
    }
    EXPECT_TRUE(list_tree(outside.path()).empty());
}

TEST_F(RegistryDataDirectory, AStartFlushesWhatItFindsBeforeMakingAnythingAndAllItMadeBeforeServing) {
    namespace seam = Zarn::Build::Platform::detail::testing;
    const fs::path data_dir = scratch / "data";
    std::vector<fs::path> flushed;
    std::vector<std::vector<std::string>> trees_when_flushed;
    const auto tree = [&] { return fs::exists(data_dir) ? list_tree(data_dir) : std::vector<std::string>{}; };
    // `failing`: the number of the flush (1, 2, ...) that fails with EIO; 0 for none. `meanwhile` runs
    // in flush number `acting`, as another process would.
    const auto record = [&](std::size_t failing, std::size_t acting = 0, std::function<void()> meanwhile = {}) {
        return seam::PlatformFaults{
            .file_system_sync = [&, failing, acting, meanwhile](const fs::path& path) -> std::optional<int> {
                flushed.push_back(path);
                trees_when_flushed.push_back(tree());
                if (flushed.size() == acting) meanwhile();
                if (flushed.size() == failing) return EIO;
                return std::nullopt;
            }};
    };
    // Opens the registry and checks, while it is open, that the first flush came before any change, of
    // `first`, and the last after every change that can be taken back, of the data directory: the
    // removal of what an interrupted run left (`swept`, as list_tree names it) comes after it, once
    // nothing can refuse the start.
    const auto open_flushed_first_and_last = [&](const fs::path& first, const std::vector<std::string>& swept) {
        const std::vector<std::string> found = tree();
        RegistryConfig config;
        config.data_dir = data_dir;
        const auto opened = RegistryService::open(std::move(config));
        ASSERT_TRUE(opened) << Zarn::Result::format_chain(opened.error());
        EXPECT_EQ(flushed, (std::vector<fs::path>{first, data_dir}));
        std::vector<std::string> before_sweep = list_tree(data_dir);
        before_sweep.insert(before_sweep.end(), swept.begin(), swept.end());
        std::ranges::sort(before_sweep);
        EXPECT_EQ(trees_when_flushed, (std::vector<std::vector<std::string>>{found, before_sweep}));
        flushed.clear();
        trees_when_flushed.clear();
    };
    {
        const seam::PlatformFaultGuard guard(record(0));
        // A new directory: the directory it will be made in is flushed first.
        open_flushed_first_and_last(scratch.path(), {});
        EXPECT_TRUE(fs::exists(data_dir / "metadata.v1.json"));
        // An existing one, with what an interrupted run left to sweep.
        fs::create_directories(data_dir / "tmp" / "qel_reg_probe_0123456789abcdef");
        open_flushed_first_and_last(data_dir, {"tmp/qel_reg_probe_0123456789abcdef d 0755"});
        EXPECT_FALSE(fs::exists(data_dir / "tmp" / "qel_reg_probe_0123456789abcdef"));
    }
    // What the disk holds is unknown after a failed flush: the registry does not serve it, and the data
    // directory is left as the start found it, whichever flush failed.
    const auto refused = [&](const fs::path& dir, const fs::path& cause) {
        return fmt::format(
            "RegistryService::open: cannot flush data directory '{}' to disk; what it holds might not survive a "
            "crash, so the registry does not serve it; caused by: sync_file_system: syncfs failed for '{}' "
            "(injected){}",
            dir.native(), cause.native(), errno_suffix(EIO));
    };
    fs::remove_all(data_dir / "action-cache");
    const std::vector<std::string> existing = list_tree(data_dir);
    for (const std::size_t failing : {1, 2}) {
        SCOPED_TRACE(failing);
        const seam::PlatformFaultGuard guard(record(failing));
        EXPECT_EQ(open_outcome(data_dir), refused(data_dir, data_dir));
        EXPECT_EQ(list_tree(data_dir), existing);
        flushed.clear();
        const fs::path fresh = scratch / "fresh" / "data";
        EXPECT_EQ(open_outcome(fresh), refused(fresh, failing == 1 ? scratch.path() : fresh));
        EXPECT_FALSE(fs::exists(fresh.parent_path()));
        flushed.clear();
    }
    // What another process puts beside the new directory, in a parent that the start made, while the
    // start is in its last flush, stays with that parent; only the start's own directory goes. A parent
    // that another process made while the start was in its first flush is not the start's, even empty.
    const fs::path shared = scratch / "shared";
    const fs::path theirs = shared / "theirs" / "metadata.v1.json";
    {
        const seam::PlatformFaultGuard guard(record(2, 2, [&] {
            fs::create_directories(theirs.parent_path());
            write_text(theirs, "another registry's document");
        }));
        EXPECT_EQ(open_outcome(shared / "mine"), refused(shared / "mine", shared / "mine"));
        EXPECT_EQ(read_text(theirs), "another registry's document");
        EXPECT_FALSE(fs::exists(shared / "mine"));
        flushed.clear();
    }
    const fs::path late = scratch / "late";
    {
        const seam::PlatformFaultGuard guard(record(2, 1, [&] { fs::create_directory(late); }));
        EXPECT_EQ(open_outcome(late / "mine"), refused(late / "mine", late / "mine"));
        EXPECT_TRUE(fs::is_directory(late) && fs::is_empty(late));
    }
}

// Another directory put at the path while a first start writes its document (mv data data.orig; mkdir
// data) gets nothing: the start writes only into the directory it locked, is refused, and takes back
// what it made there.
TEST_F(RegistryDataDirectory, ADirectoryPutAtThePathDuringTheStartGetsNothing) {
    namespace seam = Zarn::Build::Platform::detail::testing;
    const fs::path data_dir = scratch / "data";
    const fs::path moved = scratch / "data.orig";
    const seam::PlatformFaultGuard swap({.replace_phase = [&](const fs::path&, Zarn::FileSystem::ReplacePhase phase) {
        if (phase == Zarn::FileSystem::ReplacePhase::Prepare && !fs::exists(moved)) {
            fs::rename(data_dir, moved);
            fs::create_directory(data_dir);
        }
        return std::optional<int>();
    }});
    RegistryConfig config;
    config.data_dir = data_dir;
    config.admin_password = "refused-secret";
    const auto opened = RegistryService::open(std::move(config));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              fmt::format("RegistryService::open: data directory '{}' was moved, removed or replaced while this start "
                          "took it (another process works on it): start again",
                          data_dir.native()));
    EXPECT_EQ(list_tree(data_dir), std::vector<std::string>{});
    EXPECT_EQ(list_tree(moved), std::vector<std::string>{});
}

TEST_F(RegistryDataDirectory, LinksInsideAreRefusedAndNeverFollowed) {
    // What a link points at: a directory holding a name the start-up sweep would remove.
    const fs::path target_leftover = outside / "qel_reg_probe_0123456789abcdef";
    fs::create_directories(target_leftover);
    write_text(target_leftover / "upload.tar", "someone else's");
    const auto fresh_registry = [&](std::string_view name) {
        const fs::path data_dir = scratch / name;
        EXPECT_EQ(open_outcome(data_dir), "opened");
        return data_dir;
    };
    const auto replace_by_link = [&](const fs::path& path) {
        fs::remove_all(path);
        fs::create_directory_symlink(outside.path(), path);
    };

    const fs::path linked_tmp = fresh_registry("linked-tmp");
    replace_by_link(linked_tmp / "tmp");
    EXPECT_EQ(open_outcome(linked_tmp), refused_link(linked_tmp, linked_tmp / "tmp"));

    const fs::path linked_shard = fresh_registry("linked-shard");
    replace_by_link(linked_shard / "cas" / "blobs" / "ab");
    EXPECT_EQ(open_outcome(linked_shard), refused_link(linked_shard, linked_shard / "cas" / "blobs" / "ab"));

    const fs::path linked_action_shard = fresh_registry("linked-action-shard");
    replace_by_link(linked_action_shard / "action-cache" / "actions" / "ef");
    EXPECT_EQ(open_outcome(linked_action_shard),
              refused_link(linked_action_shard, linked_action_shard / "action-cache" / "actions" / "ef"));

    const fs::path file_shard = fresh_registry("file-shard");
    write_text(file_shard / "action-cache" / "blobs" / "0f", "not a shard");
    EXPECT_EQ(open_outcome(file_shard),
              fmt::format("RegistryService::open: cannot use data directory '{}'; caused by: Registry: '{}' is not a "
                          "directory",
                          file_shard.native(), (file_shard / "action-cache" / "blobs" / "0f").native()));

    const fs::path linked_store = fresh_registry("linked-store");
    replace_by_link(linked_store / "cas");
    EXPECT_EQ(open_outcome(linked_store),
              fmt::format("{}Registry: '{}' is a symbolic link; no link inside the data directory is followed: make "
                          "it a real directory",
                          kCannotCreate, (linked_store / "cas").native()));

    // Names that are no shard of a store are the operator's, links included; so is the data directory itself.
    const fs::path operator_names = fresh_registry("operator-names");
    fs::create_directory_symlink(outside.path(), operator_names / "cas" / "blobs" / "notes");
    fs::create_directory_symlink(operator_names, scratch / "data-link");
    EXPECT_EQ(open_outcome(scratch / "data-link"), "opened");

    EXPECT_EQ(read_text(target_leftover / "upload.tar"), "someone else's");
    EXPECT_EQ(list_names(outside.path()), std::vector<std::string>{"qel_reg_probe_0123456789abcdef"});
}

TEST_F(RegistryDataDirectory, StagingRefusesALinkedTmpWhileRunning) {
    const fs::path data_dir = scratch / "data";
    ASSERT_EQ(open_outcome(data_dir), "opened");
    fs::create_directory_symlink(outside.path(), data_dir / "tmp");
    const auto staging = Detail::create_upload_staging(data_dir, "qel_reg_probe_");
    ASSERT_FALSE(staging);
    EXPECT_EQ(Zarn::Result::format_chain(staging.error()),
              fmt::format("Registry: cannot use upload staging directory '{}'; caused by: Registry: '{}' is a "
                          "symbolic link; no link inside the data directory is followed: make it a real directory",
                          (data_dir / "tmp").native(), (data_dir / "tmp").native()));
    EXPECT_TRUE(list_names(outside.path()).empty());

    // A real one is made private when missing.
    fs::remove(data_dir / "tmp");
    ASSERT_TRUE(Detail::create_upload_staging(data_dir, "qel_reg_probe_"));
    EXPECT_EQ(mode_of(data_dir / "tmp"), 0700);
}
