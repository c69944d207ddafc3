// Shared pieces of the snapshot tests: the one-file fixture, file makers and store inspections.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Zarn/Build/Snapshot/Records.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/ScratchFiles.hpp"

namespace ZarnTest::Snapshot {

namespace fs = std::filesystem;

inline constexpr std::string_view kHello = "hello world\n";
inline constexpr std::string_view kHelloSha = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";
inline constexpr std::string_view kEmptyId = "111283d737980e6471242b808c026716e2a2e8bf83fe9a54285702272f400b1d";

// Writes `content` to `path` (parents created) and gives it exactly `mode`.
inline fs::path make_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    write_text(path, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

inline struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

inline std::uint32_t mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }

inline std::string sha_of(const fs::path& path) {
    auto digest = Zarn::Build::Util::sha256_file_hex(path);
    return digest ? *digest : "<unhashable>";
}

// Every path below `root` whose name contains one of the staging markers of the store.
inline std::vector<std::string> leftover_stages(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".stage") != std::string::npos || name.find(".staging_") != std::string::npos ||
            name.find(".zarn_") != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The entry src/a.c of the fixture as capture records it.
inline Zarn::Build::Snapshot::SnapshotEntry hello_entry() {
    Zarn::Build::Snapshot::SnapshotEntry entry;
    entry.logical_path = "src/a.c";
    entry.sha256 = std::string(kHelloSha);
    entry.size = kHello.size();
    entry.mode = 0644;
    return entry;
}

// A project directory and a store root beside it (never inside it), both under one private directory.
class ProjectDirs {
  public:
    ProjectDirs() { fs::create_directories(project_); }
    [[nodiscard]] const fs::path& base() const { return base_; }
    [[nodiscard]] const fs::path& project() const { return project_; }
    [[nodiscard]] const fs::path& store() const { return store_; }

  private:
    Zarn::FileSystem::TempDir temp_{"zarn_snapshot_"};
    fs::path base_ = fs::canonical(temp_.path());
    fs::path project_ = base_ / "project";
    fs::path store_ = base_ / "store";
};

inline std::string error_text(const Zarn::Result::Error& error) {
    return "code " + std::to_string(error.code) + ": " + error.message;
}

}  // namespace ZarnTest::Snapshot
