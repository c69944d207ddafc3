// FlushRecorder: records the build layer's file and directory flushes on the calling thread while it
// lives, and can fail the flushes of chosen directories.
//
//   ZarnTest::FlushRecorder flushes({shard});  // flushing `shard` fails with EIO
//   ...
//   EXPECT_EQ(flushes.files(), std::vector<std::filesystem::path>{blob});
#pragma once

#include <filesystem>
#include <vector>

#include "Build/Platform/FileOpsTesting.hpp"

namespace ZarnTest {

class FlushRecorder {
  public:
    // Every flush is recorded in order; one of a directory of `failing` then fails with EIO without
    // touching the disk, and every other one runs.
    explicit FlushRecorder(std::vector<std::filesystem::path> failing = {});
    FlushRecorder(const FlushRecorder&) = delete;
    FlushRecorder& operator=(const FlushRecorder&) = delete;

    [[nodiscard]] const std::vector<std::filesystem::path>& files() const { return files_; }
    [[nodiscard]] const std::vector<std::filesystem::path>& directories() const { return directories_; }

  private:
    std::vector<std::filesystem::path> failing_;
    std::vector<std::filesystem::path> files_;
    std::vector<std::filesystem::path> directories_;
    // Last, so that the hooks, which write the lists above, go before the lists do.
    Zarn::Build::Platform::detail::testing::PlatformFaultGuard guard_;
};

}  // namespace ZarnTest
