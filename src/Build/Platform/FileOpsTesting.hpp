// Test-only fault seams of the build layer's file operations, installed per thread through one guard.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "Zarn/System/ReplaceFile.hpp"

namespace Zarn::Build::Platform::detail::testing {

// The two flushes of a durable isolated copy.
enum class CopySync { Temp, Parent };

// What a guard installs on the calling thread; an empty member leaves that step as it is.
struct PlatformFaults {
    // Asked by a durable copy_isolated before each fsync: a returned errno stands in for that
    // fsync's failure, an empty optional lets it run.
    std::function<std::optional<int>(CopySync)> copy_sync{};
    // Asked by fsync_directory before it flushes `directory`: a returned errno stands in for that
    // flush's failure, an empty optional lets it run. Tests also record through it which
    // directories were flushed.
    std::function<std::optional<int>(const std::filesystem::path& directory)> directory_sync{};
    // Asked by fsync_file before it flushes `file`, with the same answers as directory_sync.
    std::function<std::optional<int>(const std::filesystem::path& file)> file_sync{};
    // Asked by sync_file_system before it flushes the file system of `path`, with the same answers.
    std::function<std::optional<int>(const std::filesystem::path& path)> file_system_sync{};
    // Asked by atomic_write_bytes at each phase of replacing `target` (replace_file's fault hook): a
    // returned errno fails that phase (SyncParent, after the rename: an outcome that is unknown).
    std::function<std::optional<int>(const std::filesystem::path& target, FileSystem::ReplacePhase)> replace_phase{};
};

// Installs `faults` on the calling thread while it lives and restores the previous ones.
class PlatformFaultGuard {
  public:
    explicit PlatformFaultGuard(PlatformFaults faults);
    ~PlatformFaultGuard();
    PlatformFaultGuard(const PlatformFaultGuard&) = delete;
    PlatformFaultGuard& operator=(const PlatformFaultGuard&) = delete;

  private:
    PlatformFaults previous_;
};

}  // namespace Zarn::Build::Platform::detail::testing
