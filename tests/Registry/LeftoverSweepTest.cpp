// The start-up sweep: an interrupted process's temporary names go, everything else stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;
namespace fs = std::filesystem;

namespace {

// The first two characters name the shard directory, so this blob belongs in cas/blobs/ab and kKey
// in action-cache/blobs/ef. A name planted under a shard it doesn't begin with is one the sweep
// must leave.
const std::string kBlob = "ab" + std::string(62, '1');
const std::string kOtherShardBlob = "cd" + std::string(62, '2');
const std::string kKey = "ef" + std::string(62, '3');
// Sixteen lowercase hex digits, the suffix the sweep accepts. The kept names below vary its length
// or its case.
constexpr std::string_view kEntropy = "0123456789abcdef";

class RegistryLeftoverSweep : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no test sees names planted by another.
    Zarn::FileSystem::TempDir dir{"registry_sweep_"};
    // Lies apart from the data directory, so that a link planted there can point at a tree the
    // registry doesn't own.
    Zarn::FileSystem::TempDir outside{"registry_sweep_outside_"};

    // Opening is what runs the sweep. A failed open is recorded without ending the test and yields
    // null, so callers must assert on the result before using it.
    std::unique_ptr<RegistryService> open_service() {
        RegistryConfig config;
        config.data_dir = dir.path();
        auto opened = RegistryService::open(std::move(config));
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    fs::path at(std::string_view relative) const { return dir.path() / relative; }
    // The text written here is what the kept files are compared with after the sweep.
    void plant_file(std::string_view relative) {
        fs::create_directories(at(relative).parent_path());
        write_text(at(relative), "leftover");
    }
    // Builds a staging directory with nested content, which can't go by removing a single empty
    // directory: the sweep has to delete the whole tree.
    void plant_staging(std::string_view relative) {
        fs::create_directories(at(relative) / "extracted" / "src");
        write_text(at(relative) / "upload.tar", std::string(4096, 'x'));
        write_text(at(relative) / "extracted" / "src" / "main.c", "int main() {}");
    }
};

}  // namespace

TEST_F(RegistryLeftoverSweep, StartRemovesOnlyTheTemporaryNamesOfAnInterruptedRun) {
    // A registry ran here before, so the document and the stores exist.
    ASSERT_NE(open_service(), nullptr);
    const std::string e(kEntropy);
    const std::vector<std::string> leftovers = {
        ".metadata.v1.json.zarn_tmp_" + e,
        "tmp/qel_reg_probe_" + e,
        "tmp/qel_reg_binary_00000000000000ff",
        "tmp/bodies/.body.spool_" + e,
        "cas/blobs/ab/." + kBlob + ".zarn_cp_" + e,
        "action-cache/blobs/ef/." + kKey + ".zarn_tmp_" + e,
        "action-cache/actions/ef/." + kKey + ".json.zarn_tmp_" + e,
    };
    // Each name misses a sweepable one by a single trait, given beside it where it isn't plain, so
    // a pattern matched too loosely shows up as a missing file.
    const std::vector<std::string> kept_files = {
        "notes.txt",
        "metadata.v1.json.zarn_tmp_" + e,               // no leading dot
        ".metadata.v1.json.zarn_tmp_0123",              // too few digits
        ".metadata.v1.json.zarn_tmp_0123456789ABCDEF",  // not as the helper prints them
        ".metadata.v1.json.zarn_tmp_" + e + "0",        // too many digits
        ".users.json.zarn_tmp_" + e,                    // another file's sibling
        "tmp/notes.txt",
        "tmp/qel_reg_probe_" + e + ".tar",
        "tmp/bodies/.body.spool_0123456789ABCDEF",
        "cas/blobs/ab/" + kBlob,                               // a blob
        "cas/blobs/ab/." + kOtherShardBlob + ".zarn_cp_" + e,  // a key of another shard
        "cas/blobs/ab/.ab12.zarn_cp_" + e,                     // no key
        "cas/blobs/notes/." + kBlob + ".zarn_cp_" + e,         // no shard
        "action-cache/actions/ef/" + kKey + ".json",           // a record
    };
    for (const std::string& name : leftovers) {
        // Names with this prefix are planted as directories, the others as files. The body spool
        // also lies under tmp but is a file.
        if (name.starts_with("tmp/qel_reg_"))
            plant_staging(name);
        else
            plant_file(name);
    }
    for (const std::string& name : kept_files) plant_file(name);
    // Names of ours that are no longer what the helpers make: a directory, and a link to someone's tree.
    fs::create_directories(at(".metadata.v1.json.zarn_tmp_fedcba9876543210"));
    write_text(outside.path() / "precious", "keep");
    // The planting above has already created tmp, which the link needs as its parent.
    fs::create_directory_symlink(outside.path(), at("tmp/qel_reg_binary_fedcba9876543210"));

    // The first service was a temporary, destroyed within its assertion, so the directory is free
    // to be opened again here.
    const std::unique_ptr<RegistryService> service = open_service();
    ASSERT_NE(service, nullptr);
    std::vector<std::string> removed;
    // The paths are gone from disk by now, so they are made relative by their text alone.
    for (const fs::path& path : service->removed_leftovers) removed.push_back(path.lexically_relative(dir.path()));
    // Both lists are sorted because the order in which the sweep visits directories is not part of
    // what is tested.
    std::ranges::sort(removed);
    std::vector<std::string> expected = leftovers;
    std::ranges::sort(expected);
    EXPECT_EQ(removed, expected);
    // symlink_status looks at the name itself and follows no link, so even a dangling link left
    // behind would count as present.
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(at(name)))) << name;
    for (const std::string& name : kept_files) EXPECT_EQ(read_text(at(name)), "leftover") << name;
    EXPECT_TRUE(fs::is_directory(at(".metadata.v1.json.zarn_tmp_fedcba9876543210")));
    EXPECT_TRUE(fs::is_symlink(at("tmp/qel_reg_binary_fedcba9876543210")));
    // Had the sweep followed the link instead of leaving it, this file would be lost.
    EXPECT_EQ(read_text(outside.path() / "precious"), "keep");
}

TEST_F(RegistryLeftoverSweep, ARegistryRefusedTheDirectoryTakesNothingOfTheOneRunningThere) {
    // Must stay alive to the end of the test: it is this open registry that makes the second open
    // fail.
    const std::unique_ptr<RegistryService> running = open_service();
    ASSERT_NE(running, nullptr);
    // The running registry's upload in progress.
    plant_staging("tmp/qel_reg_probe_" + std::string(kEntropy));

    RegistryConfig config;
    config.data_dir = dir.path();
    const auto second = RegistryService::open(std::move(config));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().message.find("is in use by another process") != std::string::npos)
        << second.error().message;
    // The planted name is exactly one the sweep removes. It survives only if the directory is
    // claimed before anything is swept.
    EXPECT_TRUE(fs::exists(at("tmp/qel_reg_probe_" + std::string(kEntropy)) / "upload.tar"));
}
