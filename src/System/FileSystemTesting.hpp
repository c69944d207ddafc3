// Test-only fault seams of the file-system primitives, installed per thread through one guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace Zarn::FileSystem::detail::testing {

// What a guard installs on the calling thread; an empty member leaves that step as it is.
struct FileSystemFaults {
    // Stands in for the entropy of temporary names (forcing name collisions).
    std::function<std::uint64_t()> entropy{};
    // Called by TempDir removal after the path checks and before opening the directory, so a test
    // can swap the path for another entry in that window.
    std::function<void(const std::filesystem::path&)> before_tempdir_open{};
};

// The faults installed on the calling thread (all empty unless a guard lives).
[[nodiscard]] const FileSystemFaults& current_faults() noexcept;

// Installs `faults` on the calling thread while it lives and restores the previous ones.
class FileSystemFaultGuard {
  public:
    explicit FileSystemFaultGuard(FileSystemFaults faults);
    ~FileSystemFaultGuard();
    FileSystemFaultGuard(const FileSystemFaultGuard&) = delete;
    FileSystemFaultGuard& operator=(const FileSystemFaultGuard&) = delete;

  private:
    FileSystemFaults previous_;
};

}  // namespace Zarn::FileSystem::detail::testing
