// A recorder of directory flushes: every flush of the calling thread's Platform::fsync_directory is
// recorded, and the flushes of one chosen directory fail.
//
//   DirectoryFlushes flushes;                       // or DirectoryFlushes failing(store_dir);
//   ...the write under test...
//   EXPECT_EQ(flushes.flushed, std::vector<std::filesystem::path>{store_dir});
#pragma once

#include <filesystem>
#include <vector>

#include "Build/Platform/FileOpsTesting.hpp"

namespace ZarnTest {

class DirectoryFlushes {
  public:
    // Lets every flush run, except those of `failing` (when not empty), which fail with EIO.
    explicit DirectoryFlushes(std::filesystem::path failing = {});
    DirectoryFlushes(const DirectoryFlushes&) = delete;
    DirectoryFlushes& operator=(const DirectoryFlushes&) = delete;

    // The directories asked to be flushed while this recorder lives, in order, failed ones included.
    std::vector<std::filesystem::path> flushed;

  private:
    std::filesystem::path failing_;
    Zarn::Build::Platform::detail::testing::PlatformFaultGuard guard_;
};

}  // namespace ZarnTest
