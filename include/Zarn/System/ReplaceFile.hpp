// Atomic, optionally durable replacement of a file's contents and of a symbolic link.
//
//   auto done = Zarn::FileSystem::replace_file(path, std::as_bytes(std::span(text)),
//                                              {Zarn::FileSystem::ReplaceDurability::Durable, 0644, {}});
//   if (!done && done.error().committed) { /* new contents visible, durability unknown */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "Zarn/Result/Result.hpp"

namespace Zarn::FileSystem {

// Whether the data and the directory entry are flushed; every value other than Durable means None.
enum class ReplaceDurability : std::uint32_t {
    None = 0,
    Durable = 1,
};

// The numbered steps of replace_file; a failure reports the phase it happened in.
enum class ReplacePhase : std::uint32_t {
    Prepare = 0,     // arguments checked, parent directory opened
    CreateTemp = 1,  // unique temporary sibling created
    WriteTemp = 2,   // data written, temporary closed
    SyncTemp = 3,    // temporary flushed (Durable only)
    Rename = 4,      // temporary renamed over the target: the commit point
    SyncParent = 5,  // parent directory flushed (Durable only)
};

struct ReplaceOptions {
    ReplaceDurability durability = ReplaceDurability::Durable;
    // Permission bits of the new file, subject to the umask.
    std::uint32_t mode = 0644;
    // Called at the start of each phase; a returned errno is injected as that phase's failure.
    std::function<std::optional<int>(ReplacePhase)> fault_hook;
};

// The error of replace_file. `committed` and `durability_unknown` are set only for phase 5
// failures: the target already holds the new contents, but they may not survive a crash.
struct ReplaceFailure {
    Result::Error error;
    ReplacePhase phase = ReplacePhase::Prepare;
    bool committed = false;
    bool durability_unknown = false;
};

// Replaces the file at `path` with exactly `data` through a temporary sibling and a rename, so
// readers see the old or the new contents, never a mixture. A symbolic link at `path` is
// replaced by a regular file.
[[nodiscard]] Result::Result<void, ReplaceFailure> replace_file(const std::filesystem::path& path,
                                                                std::span<const std::byte> data,
                                                                ReplaceOptions options);

// replace_file of the entry `path.filename()` in the directory open as `directory_fd` (borrowed):
// the file goes there whatever `path` names meanwhile; `path` names it in messages and to the hook.
[[nodiscard]] Result::Result<void, ReplaceFailure> replace_file_at(int directory_fd, const std::filesystem::path& path,
                                                                   std::span<const std::byte> data,
                                                                   ReplaceOptions options);

// Makes `link_path` a symbolic link reading `target`, replacing whatever non-directory entry had
// that name in one rename. `target` need not exist.
[[nodiscard]] Result::Result<void> atomic_symlink_swap(const std::filesystem::path& link_path,
                                                       const std::filesystem::path& target,
                                                       ReplaceDurability durability);

}  // namespace Zarn::FileSystem
