// The start-up sweep of an interrupted process's temporary names in the data directory.
#include "Registry/LeftoverSweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "Registry/BlobStore.hpp"
#include "Registry/BodySpool.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/JsonBody.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/FileSystemDetail.hpp"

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

// Unlinks `path` when it is a regular file (never following a link, never a directory).
void remove_regular_file(const fs::path& path, std::vector<fs::path>& removed) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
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

void sweep_store(const FannedStore& store, std::vector<fs::path>& removed) {
    std::error_code error;
    for (fs::directory_iterator shard(*store.root, error), end; !error && shard != end; shard.increment(error)) {
        const std::string shard_name = shard->path().filename().string();
        std::error_code failed;
        if (!is_shard_name(shard_name) || shard->is_symlink(failed) || !shard->is_directory(failed)) continue;
        for (fs::directory_iterator entry(shard->path(), failed), last; !failed && entry != last;
             entry.increment(failed)) {
            if (is_store_temporary(entry->path().filename().string(), shard_name, store)) {
                remove_regular_file(entry->path(), removed);
            }
        }
    }
}

}  // namespace

std::vector<fs::path> sweep_leftovers(const RegistryService& service) {
    std::vector<fs::path> removed;
    // The document's sibling, written by every save.
    std::error_code error;
    const std::string document = service.metadata_path.filename().string();
    for (fs::directory_iterator entry(service.config.data_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const auto target = temporary_name_target(name, FileSystem::detail::kReplaceTempTag);
        if (target && *target == document) remove_regular_file(entry->path(), removed);
    }
    const std::vector<fs::path> staging = remove_stale_staging(service.config.data_dir);
    removed.insert(removed.end(), staging.begin(), staging.end());
    const std::vector<fs::path> bodies = remove_spool_leftovers(body_spool_directory(service.config.data_dir));
    removed.insert(removed.end(), bodies.begin(), bodies.end());
    const FannedStore stores[] = {
        {.root = &service.cas_blobs_dir, .suffix = ""},
        {.root = &service.action_blobs_dir, .suffix = ""},
        {.root = &service.action_records_dir, .suffix = ".json"},
    };
    for (const FannedStore& store : stores) sweep_store(store, removed);
    return removed;
}

}  // namespace Zarn::Build::Registry::Detail
