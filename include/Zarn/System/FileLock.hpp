// FileLock: a held shared or exclusive advisory (flock) lock on a lock file, released on destruction.
//
//   auto held = ZARN_TRY(Zarn::FileSystem::FileLock::acquire(dir / "registry.lock", LockMode::Exclusive, true));
//   if (!held) { /* busy: another holder has it */ }
//   // ...protected work; the lock is released when `held` is destroyed
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "Zarn/Result/Result.hpp"

namespace Zarn::FileSystem {

// Every value other than Shared behaves as Exclusive.
enum class LockMode : std::uint8_t {
    Shared = 0,
    Exclusive = 1,
};

class FileLock {
  public:
    // Opens (creating with 0666 less the umask when missing) and locks `path`. A shared lock on
    // a file this process may read but not write falls back to a read-only open. With
    // `nonblocking`, a lock held elsewhere gives an empty optional (not an error). Every call
    // opens the file anew, so two calls in one process conflict like two processes.
    [[nodiscard]] static Result::Result<std::optional<FileLock>> acquire(const std::filesystem::path& path,
                                                                         LockMode mode, bool nonblocking);
    // Waits for the lock.
    [[nodiscard]] static Result::Result<FileLock> lock(const std::filesystem::path& path, LockMode mode);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Unlocks and closes; the lock file stays.
    ~FileLock();

    // The mode as passed to the acquisition.
    [[nodiscard]] LockMode mode() const noexcept;

  private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl) noexcept;
    void release() noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::FileSystem
