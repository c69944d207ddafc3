// The data directory at start: failures name the directory and the system's reason, and nothing the
// registry makes inside it may be a link or another kind of file.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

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
    EXPECT_EQ(open_outcome_as_nobody(unreadable),
              fmt::format("{}Registry: cannot create directory '{}'{}", kCannotCreate, (unreadable / "cas").native(),
                          errno_suffix(EACCES)));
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
