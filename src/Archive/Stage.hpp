// Staging directories: allocation with marker and lock, durable small files, the flush of a filled
// stage (in one pass or bottom-up), and the one routine that removes a stage without following links.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

inline constexpr std::string_view kStagePrefix = ".zarn-stage-";
inline constexpr std::string_view kMarkerName = ".zarn-stage.marker";
inline constexpr std::string_view kTreeSubdir = "tree";
inline constexpr std::string_view kInventoryName = "inventory.txt";
inline constexpr std::string_view kMarkerTag = "ZARN_STAGE_MARKER_V1\n";
inline constexpr std::string_view kInventoryHeader = "ZARN_ARCHIVE_INVENTORY_V1\n";
inline constexpr int kMaxStageAttempts = 128;
// How the engine opens a directory of a stage: read-only, never through a final link.
inline constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A freshly allocated stage. It owns its descriptors (-1 = none); a user takes one over by
// copying it and setting the field to -1. `marker_fd` holds an exclusive flock on the
// marker for as long as the stage is in use, which keeps stale-stage cleanup away from it.
struct AllocatedStage {
    int parent_fd = -1;
    int stage_fd = -1;
    int tree_fd = -1;
    int marker_fd = -1;
    std::string staging_id;
    std::filesystem::path staging_root;
    std::filesystem::path tree_path;

    AllocatedStage() = default;
    AllocatedStage(AllocatedStage&& other) noexcept;
    AllocatedStage& operator=(AllocatedStage&&) = delete;
    AllocatedStage(const AllocatedStage&) = delete;
    ~AllocatedStage();
};

// Creates ".zarn-stage-<pid>-<N>" (0700) in `parent` (made when missing) with its locked
// marker (fsynced unless `durable` is false) and an empty "tree".
[[nodiscard]] Result::Result<AllocatedStage> allocate_stage(const std::filesystem::path& parent, bool durable = true);

// Creates `name` in `dir_fd` exclusively, without following links, and writes `content`, durably
// unless `durable` is false.
[[nodiscard]] Result::Result<void> write_file_at(int dir_fd, std::string_view name, std::string_view content,
                                                 unsigned mode, bool durable = true);

// Whether one syncfs of the file system holding `fd` makes everything written on it durable,
// files and directories alike: true for the local file systems that write back every dirty
// inode and commit their journal or log through it (ext2/3/4, XFS, Btrfs, F2FS, tmpfs), on a
// kernel whose syncfs reports write-back errors (Linux 5.8 on). Elsewhere (FUSE, network file
// systems, older kernels) syncfs may flush or report less than fsync does, so a stage there is
// flushed file by file and directory by directory.
[[nodiscard]] bool syncfs_flushes_everything(int fd) noexcept;

// Makes a filled stage durable in one pass, in place of one fsync per file and directory: a
// syncfs of the file system holding `fd` (the stage's tree). A failure is reported as `what`
// with its errno, like the per-file fsync it replaces. syncfs reports every write-back error on
// that file system since `fd` was opened (Linux 5.8 on), so `fd` must have been opened before
// the first file was written.
[[nodiscard]] Result::Result<void> sync_stage_file_system(int fd, std::string_view what);

// fsyncs one file of a stage where the one-pass flush is not used; a failure is reported as
// `what` with its errno. The StageSyncFailure fault fails both ways of flushing alike.
[[nodiscard]] Result::Result<void> fsync_staged_file(int fd, std::string_view what);

// The order in which fsync_directories_bottom_up visits `dirs`: every directory before its ancestors.
[[nodiscard]] std::vector<std::string> bottom_up_order(const std::set<std::string>& dirs);

// fsyncs every directory of `dirs` (relative to `tree_fd`), deepest first, then `tree_fd`.
[[nodiscard]] Result::Result<void> fsync_directories_bottom_up(int tree_fd, const std::set<std::string>& dirs);

// Removes directory `name` below `parent_fd` with everything in it, never following a link;
// a missing directory counts as removed.
[[nodiscard]] Result::Result<void> remove_stage_dir(int parent_fd, std::string_view name);

// Removes everything below `dir_fd`, keeping the directory; goes on past errors and
// returns the first.
[[nodiscard]] Result::Result<void> remove_directory_contents_nofollow(int dir_fd);

// Opens directory `path` (relative to `dir_fd`) without following a final symbolic link.
// A link there fails with ELOOP, as O_NOFOLLOW promises, rather than the ENOTDIR that the
// kernel reports when O_DIRECTORY is also given.
[[nodiscard]] int open_directory_nofollow(int dir_fd, const char* path) noexcept;

// Closes a descriptor if it is one, leaving -1 behind.
void close_fd(int& fd) noexcept;

}  // namespace Zarn::Archive::Detail
