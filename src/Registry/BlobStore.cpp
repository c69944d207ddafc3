// Staging of uploads and their durable placement in the release blob store.
#include "Registry/BlobStore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "Registry/DataDirectory.hpp"
#include "Registry/SpooledUpload.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

constexpr std::uint32_t kBlobMode = 0444;
constexpr mode_t kStagingRootMode = 0700;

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

// Gives the staged file the blob's mode and flushes it, so that the blob's name never stands for
// bytes that a crash could lose.
Result::Result<void> seal_staged_file(const std::filesystem::path& staged) {
    const System::OwnedFd file(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return Result::failure(
            System::errno_error(fmt::format("Registry: cannot open staged upload '{}'", staged.native()), errno));
    }
    if (::fchmod(file.get(), kBlobMode) != 0) {
        return Result::failure(
            System::errno_error(fmt::format("Registry: cannot set the mode of '{}'", staged.native()), errno));
    }
    if (const int error_number = FileSystem::detail::fsync_eintr(file.get()); error_number != 0) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::SyncFailed,
                                                         fmt::format("Registry: cannot flush '{}'", staged.native()),
                                                         error_number));
    }
    return {};
}

// Moves the staged upload to `blob` by one rename that never replaces a blob: true once `blob`
// holds the upload, false when the staging area is on another file system than the store (or the
// file system renames only by replacing), which leaves the copy to the caller. A file that is
// already there stays when it is the blob itself; anything else there (another size or content, a
// link) is replaced, as a copy would.
Result::Result<bool> move_staged_blob(const std::filesystem::path& staged, const std::filesystem::path& blob,
                                      std::uint64_t size, std::string_view digest) {
    ZARN_TRY(seal_staged_file(staged));
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, blob.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int error_number = errno;
    if (error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS) return false;
    if (error_number != EEXIST) {
        return Result::failure(System::errno_error(
            fmt::format("Registry: cannot move '{}' to '{}'", staged.native(), blob.native()), error_number));
    }
    if (blob_matches(blob, size, digest)) return true;
    if (::rename(staged.c_str(), blob.c_str()) != 0) {
        return Result::failure(System::errno_error(
            fmt::format("Registry: cannot move '{}' over '{}'", staged.native(), blob.native()), errno));
    }
    return true;
}

Result::Result<void> make_shard(const std::filesystem::path& blob) {
    const std::filesystem::path shard = blob.parent_path();
    if (std::error_code error; !std::filesystem::create_directories(shard, error) && error) {
        return Result::failure(System::errno_error(
            fmt::format("Registry: cannot create blob directory '{}'", shard.native()), error.value()));
    }
    return {};
}

// Puts the staged upload at `blob`, creating its shard when missing.
Result::Result<void> place_blob(const std::filesystem::path& staged, const std::filesystem::path& blob,
                                std::uint64_t size, std::string_view digest) {
    ZARN_TRY(make_shard(blob));
    if (ZARN_TRY(move_staged_blob(staged, blob, size, digest))) return {};
    if (auto copied = Platform::copy_isolated(staged, blob, kBlobMode, true); !copied) {
        return Result::failure(std::move(copied).error());
    }
    return {};
}

// Flushes the blob file, its shard and the blobs directory above it. Every success path ends here,
// also one that found the blob already standing: that blob may be the work of an attempt that
// crashed or whose flush failed before its publish was acknowledged, so what it left can still be
// in the page cache only. Flushing what is already on disk costs little.
Result::Result<void> flush_blob(const std::filesystem::path& blob) {
    const std::filesystem::path shard = blob.parent_path();
    ZARN_TRY(Platform::fsync_file(blob));
    ZARN_TRY(Platform::fsync_directory(shard));
    return Platform::fsync_directory(shard.parent_path());
}

}  // namespace

std::filesystem::path upload_staging_root(const std::filesystem::path& data_dir) { return data_dir / "tmp"; }

// Uploads run one at a time under the service mutex, and one process holds the data directory, so a
// staging directory that exists before an upload starts was left by a process that died mid-upload.
std::vector<std::filesystem::path> remove_stale_staging(int data_dir_fd, const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> removed;
    const std::filesystem::path root = upload_staging_root(data_dir);
    const System::OwnedFd staging = open_real_directory_at(data_dir_fd, root.lexically_relative(data_dir));
    if (!staging) return removed;
    for (const std::string& name : names_in(staging.get())) {
        const bool ours = std::ranges::any_of(kUploadStagingPrefixes, [&](std::string_view prefix) {
            return name.starts_with(prefix) && FileSystem::detail::is_temp_entropy_text(name.substr(prefix.size()));
        });
        // A link of such a name is no directory that this process made.
        if (!ours || !open_real_directory_at(staging.get(), name)) continue;
        // What cannot be removed now is tried again by the next upload or start.
        if (remove_tree_at(staging.get(), name.c_str())) removed.push_back(root / name);
    }
    return removed;
}

std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& data_dir) {
    const System::OwnedFd directory(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return {};
    return remove_stale_staging(directory.get(), data_dir);
}

Result::Result<FileSystem::TempDir> create_upload_staging(const std::filesystem::path& data_dir,
                                                          std::string_view prefix) {
    const std::filesystem::path root = upload_staging_root(data_dir);
    // A link put in its place while running is refused like at start: staging never leaves the data directory.
    if (auto made = make_real_directory(root, kStagingRootMode); !made) {
        return Result::failure(Result::Error(
            fmt::format("Registry: cannot use upload staging directory '{}'", root.native()), std::move(made).error()));
    }
    (void)remove_stale_staging(data_dir);  // logged at start-up; here only the space matters
    return FileSystem::TempDir::create_unique_dir(root, prefix);
}

Result::Result<void> store_blob_durably(const std::filesystem::path& staged, const std::filesystem::path& blob,
                                        std::uint64_t size, std::string_view digest) {
    if (!blob_matches(blob, size, digest)) ZARN_TRY(place_blob(staged, blob, size, digest));
    return flush_blob(blob);
}

Result::Result<void> store_spooled_blob_durably(const SpooledBody& body, const std::filesystem::path& blob,
                                                std::string_view digest) {
    if (blob_matches(blob, body.size(), digest)) return flush_blob(blob);
    ZARN_TRY(make_shard(blob));
    // The placement flushed the file before naming it, and the shard after.
    ZARN_TRY(place_spooled_file(body, blob, kBlobMode));
    return Platform::fsync_directory(blob.parent_path().parent_path());
}

}  // namespace Zarn::Build::Registry::Detail
