// The state behind a StagedTree, filled by the extractions that hand a stage over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Archive/Stage.hpp"
#include "Zarn/Archive/StagedTree.hpp"

namespace Zarn::Archive {

struct StagedTree::Impl {
    int parent_fd = -1;
    int stage_fd = -1;
    int marker_fd = -1;  // holds the stage's lock until the stage is gone
    std::filesystem::path parent_dir;
    std::filesystem::path staging_root;
    std::filesystem::path tree_path;
    std::string staging_id;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::vector<EntryInfo> inventory;
    bool published = false;
    bool discarded = false;
    bool durable = true;  // false: publication renames without the parent fsync

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Removes a stage still staged, then closes every descriptor.
    ~Impl();
};

namespace Detail {

// Hands a filled and verified stage over to a StagedTree, which from then on owns its descriptors
// (the marker's lock included) and removes the stage unless it is published. A tree that is not
// `durable` is published without an fsync.
[[nodiscard]] StagedTree adopt_stage(AllocatedStage& stage, const std::filesystem::path& parent,
                                     std::vector<EntryInfo> entries, std::uint64_t bytes, bool durable = true);

}  // namespace Detail

}  // namespace Zarn::Archive
