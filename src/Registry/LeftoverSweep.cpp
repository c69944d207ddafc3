// The start-up sweep of an interrupted process's temporary names in the data directory.
#include "Registry/LeftoverSweep.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "Registry/BlobStore.hpp"
#include "Registry/BodySpool.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/JsonBody.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

namespace fs = std::filesystem;
using FileSystem::detail::temporary_name_target;

// A fanned-out store: shard directories named by the first two digits of each key, holding
// "<key><suffix>" files that are written or copied into place through a temporary sibling.
struct FannedStore {
    const fs::path* root;
    std::string_view suffix;
};

constexpr std::string_view kTemporaryTags[] = {FileSystem::detail::kReplaceTempTag, FileSystem::detail::kCopyTempTag};

// Removes `name` in the directory open as `parent` when it is a regular file, noting `path` then.
void remove_regular_file_at(int parent, const std::string& name, fs::path path, std::vector<fs::path>& removed) {
    if (unlink_regular_file_at(parent, name.c_str())) removed.push_back(std::move(path));
}

bool is_shard_name(std::string_view name) { return Encoding::Hex::all_lowercase_digits(name, 2); }

// Whether `name` in shard `shard` is a temporary sibling of one of the store's files.
bool is_store_temporary(std::string_view name, std::string_view shard, const FannedStore& store) {
    for (const std::string_view tag : kTemporaryTags) {
        const auto target = temporary_name_target(name, tag);
        if (!target || !target->ends_with(store.suffix)) continue;
        const std::string_view key = target->substr(0, target->size() - store.suffix.size());
        if (is_sha256_hex(key) && key.starts_with(shard)) return true;
    }
    return false;
}

void sweep_store(int data_dir_fd, const fs::path& data_dir, const FannedStore& store, std::vector<fs::path>& removed) {
    const System::OwnedFd root = open_real_directory_at(data_dir_fd, store.root->lexically_relative(data_dir));
    if (!root) return;
    for (const std::string& shard_name : names_in(root.get())) {
        if (!is_shard_name(shard_name)) continue;
        const System::OwnedFd shard = open_real_directory_at(root.get(), shard_name);
        if (!shard) continue;  // a link or no directory: nothing of the store's
        for (const std::string& name : names_in(shard.get())) {
            if (is_store_temporary(name, shard_name, store)) {
                remove_regular_file_at(shard.get(), name, *store.root / shard_name / name, removed);
            }
        }
    }
}

// Whether `name` is a temporary sibling, of either tag, of one of `targets`.
bool is_temporary_of(std::string_view name, const std::vector<std::string>& targets) {
    for (const std::string_view tag : kTemporaryTags) {
        const auto target = temporary_name_target(name, tag);
        if (target && std::ranges::find(targets, *target) != targets.end()) return true;
    }
    return false;
}

}  // namespace

std::vector<fs::path> sweep_backup_leftovers(int backup_fd, const fs::path& backup,
                                             const std::vector<std::string>& top_names) {
    std::vector<fs::path> removed;
    for (const std::string& name : names_in(backup_fd)) {
        if (is_temporary_of(name, top_names)) remove_regular_file_at(backup_fd, name, backup / name, removed);
    }
    const fs::path store = backup / "cas" / "blobs";
    sweep_store(backup_fd, backup, {.root = &store, .suffix = ""}, removed);
    return removed;
}

std::vector<fs::path> sweep_leftovers(const RegistryService& service) {
    std::vector<fs::path> removed;
    const int data_dir_fd = service.data_directory_fd();
    const fs::path& data_dir = service.config.data_dir;
    // The document's sibling, written by every save, and the device cookie key's, by a first start.
    const std::string replaced[] = {service.metadata_path.filename().string(),
                                    service.device_key_path.filename().string()};
    for (const std::string& name : names_in(data_dir_fd)) {
        const auto target = temporary_name_target(name, FileSystem::detail::kReplaceTempTag);
        if (target && std::ranges::find(replaced, *target) != std::end(replaced))
            remove_regular_file_at(data_dir_fd, name, data_dir / name, removed);
    }
    const std::vector<fs::path> staging = remove_stale_staging(data_dir_fd, data_dir);
    removed.insert(removed.end(), staging.begin(), staging.end());
    const fs::path spool = body_spool_directory(data_dir);
    if (const System::OwnedFd bodies = open_real_directory_at(data_dir_fd, spool.lexically_relative(data_dir))) {
        const std::vector<fs::path> leftovers = remove_spool_leftovers(bodies.get(), spool);
        removed.insert(removed.end(), leftovers.begin(), leftovers.end());
    }
    const FannedStore stores[] = {
        {.root = &service.cas_blobs_dir, .suffix = ""},
        {.root = &service.action_blobs_dir, .suffix = ""},
        {.root = &service.action_records_dir, .suffix = ".json"},
    };
    for (const FannedStore& store : stores) sweep_store(data_dir_fd, data_dir, store, removed);
    return removed;
}

}  // namespace Zarn::Build::Registry::Detail
