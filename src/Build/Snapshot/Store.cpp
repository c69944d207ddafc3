// The snapshot store: blobs staged privately and published without replacement, sealed trees built in
// staging directories and moved into place in one rename, and sealed generated artifacts.
#include "Zarn/Build/Snapshot/Store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Snapshot {

namespace fs = std::filesystem;
using System::SystemErrorCode;

namespace {

// Read by the store's owner alone: a blob may hold a private file's bytes, and nobody edits it in place.
constexpr std::uint32_t kBlobMode = 0400;
constexpr std::uint32_t kMarkerMode = 0644;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPublicDirMode = 0755;
constexpr int kPublicationPasses = 3;
constexpr std::string_view kMarkerName = ".sealed";
constexpr std::string_view kStagePrefix = ".stage_";

// Numbers the tree staging directories of this process.
std::atomic<std::uint64_t> staging_sequence{0};

// "blobs"/h2/h or "generated"/h2/h.
fs::path content_path(const fs::path& store_root, std::string_view area, const std::string& digest) {
    return store_root / area / digest.substr(0, 2) / digest;
}

// Whether `path` exists, following links; a status that cannot be read counts as missing.
bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void remove_tree_quietly(const fs::path& path) {
    std::error_code ignored;  // leftovers are harmless: staging names are never reused
    fs::remove_all(path, ignored);
}

void create_parents_quietly(const fs::path& directory) {
    (void)Detail::create_public_directories(directory);  // a missing parent shows in the step that needs it
}

// Gives a staged file its public name unless something holds that name already: 0, EEXIST, or the
// errno. File systems without RENAME_NOREPLACE get the same guarantee from link.
int publish_file_no_replace(const fs::path& stage, const fs::path& target) {
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error_number = errno;
    if (error_number != EINVAL && error_number != ENOSYS) return error_number;
    if (::link(stage.c_str(), target.c_str()) != 0) return errno;
    return 0;
}

// Moves a staged directory to its name unless something holds that name: 0 or the errno.
int publish_dir_no_replace(const fs::path& staging, const fs::path& target) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error_number = errno;
    if (error_number != EINVAL && error_number != ENOSYS) return error_number;
    // A plain rename replaces only an empty directory, which holds nothing to lose.
    return ::rename(staging.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Removes the file at `path` when the scope ends, unless it was published meanwhile.
class StageFile {
  public:
    explicit StageFile(fs::path path) : path_(std::move(path)) {}
    StageFile(const StageFile&) = delete;
    StageFile& operator=(const StageFile&) = delete;
    ~StageFile() {
        std::error_code ignored;  // after a publication by rename nothing is left to remove
        fs::remove(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

  private:
    fs::path path_;
};

// Copies `source` to `stage` with exactly `mode`, hashes the copy and gives it the epoch as its times.
Result::Result<Detail::StoredBlob> stage_copy(const fs::path& source, const StageFile& stage, std::uint32_t mode,
                                              std::int64_t epoch) {
    ZARN_TRY(Platform::copy_isolated(source, stage.path(), mode));
    Detail::StoredBlob blob;
    blob.sha256 = ZARN_TRY(Util::sha256_file_hex(stage.path()));
    const Platform::FileMetadata copied = ZARN_TRY(Platform::stat_lstat(stage.path()));
    blob.size = static_cast<std::uint64_t>(copied.size);
    (void)Platform::set_canonical_mtime(stage.path(), epoch);  // times are cosmetic; contents are what count
    return blob;
}

// A private directory below store_root/`area`, for stages nobody else may open.
Result::Result<FileSystem::TempDir> private_stage_dir(const fs::path& store_root, std::string_view area) {
    const fs::path base = store_root / area;
    if (const int error_number = Detail::create_public_directories(base); error_number != 0) {
        return Result::failure(
            System::errno_error(fmt::format("snapshot: cannot create '{}'", base.native()), error_number));
    }
    return FileSystem::TempDir::create_unique_dir(base, kStagePrefix);
}

fs::path next_staging_path(const fs::path& tree) {
    return tree.parent_path() /
           fmt::format("{}.staging_{}_{}", tree.filename().native(), ::getpid(), staging_sequence.fetch_add(1));
}

// Takes a tree away from its id in one rename before deleting it, so that nobody meets it half removed.
void discard_tree(const fs::path& tree) {
    const fs::path aside = next_staging_path(tree);
    remove_tree_quietly(::rename(tree.c_str(), aside.c_str()) == 0 ? aside : tree);
}

bool is_sealed(const fs::path& tree) { return exists_following(tree / kMarkerName); }

Result::Error publication_error(const fs::path& tree) {
    return System::make_system_error(SystemErrorCode::IoError,
                                     fmt::format("snapshot: failed publishing tree '{}'", tree.native()));
}

// Writes the ".sealed" marker with exactly mode 0644 (the write alone would leave the umask's cut).
Result::Result<void> write_marker(const fs::path& marker, const std::string& snapshot_id) {
    const auto& write_seal = Detail::test_hooks().write_seal;
    ZARN_TRY(write_seal ? write_seal(marker)
                        : Platform::atomic_write_file(marker, snapshot_id + "\n", false, kMarkerMode));
    (void)::chmod(marker.c_str(), kMarkerMode);  // best effort: the marker's presence is what seals
    return {};
}

// One file of a tree being built: its entry and its copy in the staging directory.
using TreeCopy = std::pair<const SnapshotEntry*, fs::path>;

// Hashes the copy of `entry` where no other process can reach it: a blob changed in place since it was
// stored (older stores left blobs writable by everybody) must not reach a tree under an id that names
// other bytes. Such a blob is removed, so that the next capture stores the file again.
Result::Result<void> check_copy(const SnapshotEntry& entry, const fs::path& copy) {
    if (ZARN_TRY(Util::sha256_file_hex(copy)) == entry.sha256) return {};
    std::error_code ignored;  // a blob that cannot be removed fails every later publication the same way
    fs::remove(entry.stored_path, ignored);
    return Result::failure(System::make_system_error(
        SystemErrorCode::IoError, fmt::format("snapshot: blob '{}' no longer holds the content of '{}'; removed",
                                              entry.stored_path.native(), entry.logical_path)));
}

// Checks every copy, spread over the hardware threads as revalidation is; the first failure in key
// order is the result.
Result::Result<void> check_copies(const std::vector<TreeCopy>& copies) {
    std::vector<Result::Result<void>> checked(copies.size());
    Detail::parallel_for_indices(copies.size(), [&](std::size_t index) {
        checked[index] = check_copy(*copies[index].first, copies[index].second);
    });
    for (Result::Result<void>& result : checked) ZARN_TRY(std::move(result));
    return {};
}

// Copies every held entry from the store into `staging` (0700 until it is complete), checks the copies
// and seals it.
Result::Result<void> fill_staging(const InputSnapshot& snapshot, const fs::path& staging) {
    std::vector<TreeCopy> copies;
    for (const auto& [logical_path, entry] : snapshot.entries) {
        if (!Detail::tree_holds(entry) || entry.stored_path.empty()) continue;
        fs::path destination = staging / logical_path;
        create_parents_quietly(destination.parent_path());
        ZARN_TRY(Platform::copy_isolated(entry.stored_path, destination, Detail::tree_copy_mode(entry)));
        (void)Platform::set_canonical_mtime(destination, snapshot.reproducibility_epoch);  // cosmetic
        copies.emplace_back(&entry, std::move(destination));
    }
    ZARN_TRY(check_copies(copies));
    return write_marker(staging / kMarkerName, snapshot.snapshot_id);
}

// Builds the tree in a fresh staging directory and moves it into place. A tree already there keeps its
// place when sealed (another capture won); an unsealed one is removed, so it cannot block the id.
Result::Result<void> build_tree(const InputSnapshot& snapshot, const fs::path& tree) {
    const fs::path staging = next_staging_path(tree);
    remove_tree_quietly(staging);
    create_parents_quietly(tree.parent_path());
    if (::mkdir(staging.c_str(), kPrivateDirMode) != 0) {
        const int error_number = errno;
        return Result::failure(System::errno_error(
            fmt::format("snapshot: cannot create staging directory '{}'", staging.native()), error_number));
    }
    if (auto filled = fill_staging(snapshot, staging); !filled) {
        remove_tree_quietly(staging);
        return filled;
    }
    (void)::chmod(staging.c_str(), kPublicDirMode);  // a tree left private is still complete and usable
    int error_number = publish_dir_no_replace(staging, tree);
    if (error_number != 0 && !is_sealed(tree)) {
        discard_tree(tree);
        error_number = publish_dir_no_replace(staging, tree);
    }
    if (error_number == 0) return {};
    remove_tree_quietly(staging);
    if (is_sealed(tree)) return {};
    return Result::failure(publication_error(tree));
}

std::size_t count_missing(const InputSnapshot& snapshot, const fs::path& tree) {
    std::size_t missing = 0;
    for (const auto& [logical_path, entry] : snapshot.entries) {
        if (Detail::tree_holds(entry) && !exists_following(tree / logical_path)) ++missing;
    }
    return missing;
}

}  // namespace

namespace Detail {

int create_public_directories(const fs::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    const fs::path parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (const int error_number = create_public_directories(parent); error_number != 0) return error_number;
    }
    if (::mkdir(directory.c_str(), kPublicDirMode) != 0) return errno == EEXIST ? 0 : errno;
    (void)::chmod(directory.c_str(), kPublicDirMode);  // mkdir's mode is cut by the umask; best effort
    return 0;
}

BlobStaging::BlobStaging(fs::path store_root) : store_root_(std::move(store_root)) {}

Result::Result<fs::path> BlobStaging::directory() {
    if (!directory_) directory_.emplace(ZARN_TRY(private_stage_dir(store_root_, "blobs")));
    return directory_->path();
}

Result::Result<StoredBlob> store_blob(BlobStaging& staging, const fs::path& source, std::string_view logical_path,
                                      int attempt, std::int64_t epoch) {
    const fs::path directory = ZARN_TRY(staging.directory());
    const StageFile stage(directory / (Util::sha256_hex(fmt::format("{}#{}", logical_path, attempt)) + ".stage"));
    StoredBlob blob = ZARN_TRY(stage_copy(source, stage, kBlobMode, epoch));
    blob.path = content_path(staging.store_root(), "blobs", blob.sha256);
    create_parents_quietly(blob.path.parent_path());
    // An existing blob is kept untouched; any other failure leaves the blob missing, which the tree
    // build reports as its copy error.
    (void)publish_file_no_replace(stage.path(), blob.path);
    return blob;
}

bool tree_holds(const SnapshotEntry& entry) {
    return (entry.kind == 0 && !entry.stored_path.empty()) || (entry.kind == 1 && !entry.sha256.empty());
}

Result::Result<void> publish_tree(InputSnapshot& snapshot, const SnapshotOptions& options) {
    const fs::path tree = options.store_root / "trees" / snapshot.snapshot_id;
    snapshot.tree_root = tree;
    for (int pass = 0; pass < kPublicationPasses; ++pass) {
        if (!is_sealed(tree)) ZARN_TRY(build_tree(snapshot, tree));
        if (const auto& hook = test_hooks().before_tree_verification) hook(tree);
        const std::size_t missing = count_missing(snapshot, tree);
        if (missing == 0) return {};
        const std::string notice = fmt::format("snapshot: materialized tree '{}' misses {} file(s); rebuilding\n",
                                               snapshot.snapshot_id, missing);
        (void)std::fputs(notice.c_str(), stderr);  // a notice only: the rebuild follows either way
        discard_tree(tree);
    }
    return Result::failure(publication_error(tree));
}

}  // namespace Detail

Result::Result<SnapshotEntry> seal_generated_artifact(const fs::path& artifact, std::string_view logical_name,
                                                      const fs::path& store_root, std::int64_t epoch) {
    const Platform::FileMetadata seen = ZARN_TRY(Platform::stat_lstat(artifact));
    if (!seen.exists || !seen.is_regular) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::NotFound,
            fmt::format("seal_generated_artifact: '{}' is missing or not a regular file", artifact.native())));
    }
    const FileSystem::TempDir directory = ZARN_TRY(private_stage_dir(store_root, "generated"));
    const StageFile stage(directory / "artifact.stage");
    const Detail::StoredBlob copy =
        ZARN_TRY(stage_copy(artifact, stage, seen.mode & Detail::kPublishedModeBits, epoch));
    const fs::path destination = content_path(store_root, "generated", copy.sha256);
    create_parents_quietly(destination.parent_path());
    if (const int error_number = publish_file_no_replace(stage.path(), destination);
        error_number != 0 && error_number != EEXIST) {
        return Result::failure(System::errno_error(
            fmt::format("seal_generated_artifact: cannot publish '{}'", destination.native()), error_number));
    }
    SnapshotEntry entry;
    entry.logical_path = std::string(logical_name);
    entry.sha256 = copy.sha256;
    entry.size = copy.size;
    entry.mode = seen.mode;
    entry.stored_path = destination;
    return entry;
}

}  // namespace Zarn::Build::Snapshot
