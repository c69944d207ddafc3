// StagedTree: an extracted tree waiting in its private staging directory to be published
// into its parent by one atomic no-replace rename, or discarded; and the sweep of stages
// that crashed processes left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

enum class PublishDurability : std::uint8_t {
    Durable = 0,            // renamed, and the parent directory fsynced
    NotRequested = 1,       // renamed without any fsync: the extraction was asked for no durability
    DurabilityUnknown = 2,  // renamed, but the parent fsync failed
};

struct PublishResult {
    PublishDurability status = PublishDurability::Durable;
    std::filesystem::path published_path;
    std::string staging_id;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::string warning;  // set with DurabilityUnknown
};

// Usage:
//   auto tree = ZARN_TRY(extract_staged(archive, parent, options));
//   ... check tree.entries(), tree.bytes(), tree.inventory() ...
//   ZARN_TRY(tree.publish("dest"));   // or drop the handle: the stage is removed
class StagedTree {
  public:
    struct Impl;
    explicit StagedTree(std::unique_ptr<Impl> impl) noexcept;
    StagedTree(StagedTree&& other) noexcept;
    // Takes the other tree, then removes the stage of the tree held before (if still staged).
    StagedTree& operator=(StagedTree&& other) noexcept;
    StagedTree(const StagedTree&) = delete;
    StagedTree& operator=(const StagedTree&) = delete;
    // Removes a stage that was neither published nor discarded; never reports.
    ~StagedTree();

    [[nodiscard]] bool valid() const noexcept;
    [[nodiscard]] bool published() const noexcept;
    [[nodiscard]] std::string_view staging_id() const noexcept;
    [[nodiscard]] const std::filesystem::path& staging_root() const noexcept;
    [[nodiscard]] const std::filesystem::path& tree_path() const noexcept;
    [[nodiscard]] std::uint64_t entries() const noexcept;
    [[nodiscard]] std::uint64_t bytes() const noexcept;
    [[nodiscard]] const std::vector<EntryInfo>& inventory() const noexcept;

    // Moves the tree to parent/new_child_name with renameat2(RENAME_NOREPLACE) and fsyncs
    // the parent. A failed rename leaves the tree staged; after the rename nothing fails,
    // and a failed parent fsync is reported as DurabilityUnknown with a warning.
    [[nodiscard]] Result::Result<PublishResult> publish(std::string_view new_child_name);
    // Removes the stage; a failure is retryable and leaves the tree staged.
    [[nodiscard]] Result::Result<void> discard();

  private:
    std::unique_ptr<Impl> impl_;
};

// Removes the stages in `parent` that the effective user owns, whose marker is well formed
// and at least `max_age` old, and that no live extraction or StagedTree holds; returns how
// many were removed. Anything else is left alone.
[[nodiscard]] Result::Result<std::uint64_t> cleanup_stale_staging(const std::filesystem::path& parent,
                                                                  std::chrono::seconds max_age);

// Removes directory `name` below the directory open as `parent_fd`, with everything in it, never
// following a link; a missing directory counts as removed.
[[nodiscard]] Result::Result<void> remove_directory_tree(int parent_fd, std::string_view name);

}  // namespace Zarn::Archive
