// Staging of uploads and their durable placement in the release blob store.
#include "Registry/BlobStore.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

constexpr std::uint32_t kBlobMode = 0444;

// A regular file (not a link) of exactly `size` bytes whose content hashes to `digest`. A file that
// cannot be examined or hashed does not match, so it gets replaced rather than trusted.
bool blob_matches(const std::filesystem::path& blob, std::uint64_t size, std::string_view digest) {
    auto metadata = Platform::stat_lstat(blob);
    if (!metadata || !metadata->is_regular || metadata->size < 0 ||
        static_cast<std::uint64_t>(metadata->size) != size) {
        return false;
    }
    auto stored = Util::sha256_file_hex(blob);
    return stored && Util::digest_equal(*stored, digest);
}

}  // namespace

std::filesystem::path upload_staging_root(const std::filesystem::path& data_dir) { return data_dir / "tmp"; }

// Uploads run one at a time under the service mutex, and one process holds the data directory, so a
// staging directory that exists before an upload starts was left by a process that died mid-upload.
std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(upload_staging_root(data_dir), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool ours = std::ranges::any_of(kUploadStagingPrefixes, [&](std::string_view prefix) {
            return name.starts_with(prefix) && FileSystem::detail::is_temp_entropy_text(name.substr(prefix.size()));
        });
        std::error_code failed;
        // A link of such a name is no directory that this process made.
        if (!ours || !entry->is_directory(failed) || entry->is_symlink(failed)) continue;
        // What cannot be removed now is tried again by the next upload or start.
        if (std::filesystem::remove_all(entry->path(), failed) != static_cast<std::uintmax_t>(-1) && !failed) {
            removed.push_back(entry->path());
        }
    }
    return removed;
}

Result::Result<FileSystem::TempDir> create_upload_staging(const std::filesystem::path& data_dir,
                                                          std::string_view prefix) {
    const std::filesystem::path root = upload_staging_root(data_dir);
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        return Result::failure(System::errno_error(
            fmt::format("Registry: cannot create upload staging directory '{}'", root.native()), error.value()));
    }
    (void)remove_stale_staging(data_dir);  // logged at start-up; here only the space matters
    return FileSystem::TempDir::create_unique_dir(root, prefix);
}

Result::Result<void> store_blob_durably(const std::filesystem::path& staged, const std::filesystem::path& blob,
                                        std::uint64_t size, std::string_view digest) {
    if (blob_matches(blob, size, digest)) return {};
    const std::filesystem::path shard = blob.parent_path();
    std::error_code ignored;
    const bool new_shard = !std::filesystem::is_directory(shard, ignored);
    if (auto copied = Platform::copy_isolated(staged, blob, kBlobMode, true); !copied) {
        return Result::failure(std::move(copied).error());
    }
    // copy_isolated syncs the shard directory; a shard it had to create also needs its own entry synced.
    if (new_shard) ZARN_TRY(Platform::fsync_directory(shard.parent_path()));
    return {};
}

}  // namespace Zarn::Build::Registry::Detail
