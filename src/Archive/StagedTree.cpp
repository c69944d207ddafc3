// StagedTree publication, discard and clean-up, and the sweep of stale stages.
#include "Zarn/Archive/StagedTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "Archive/Stage.hpp"
#include "Archive/StagedTreeImpl.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Archive {

using Detail::close_fd;
using Detail::kDirectoryFlags;

namespace {

constexpr std::uint64_t kMaxPublishNameBytes = 255;

// The accessors return references, so a StagedTree without state needs an object that outlives the
// call; the static lives until the program exits.
const std::filesystem::path& empty_path() {
    static const std::filesystem::path path;
    return path;
}

const std::vector<EntryInfo>& empty_inventory() {
    static const std::vector<EntryInfo> inventory;
    return inventory;
}

}  // namespace

// An empty staging_id or a parent_fd of -1 means there is no stage to remove. After a publish or a
// successful discard only the descriptors are left to close, and those already at -1 are skipped.
StagedTree::Impl::~Impl() {
    if (!published && !discarded && parent_fd >= 0 && !staging_id.empty()) {
        close_fd(stage_fd);
        (void)Detail::remove_stage_dir(parent_fd, staging_id);  // best effort: stale cleanup finds leftovers
    }
    close_fd(stage_fd);
    // The marker closes only after the removal attempt: closing it drops the flock, and a sweep in
    // another process could then take up the same stage while it is being deleted.
    close_fd(marker_fd);
    close_fd(parent_fd);
}

StagedTree::StagedTree(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moved-from object is left with a null impl_, which is why each accessor tests impl_ before
// using it.
StagedTree::StagedTree(StagedTree&& other) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to delete it; a tree neither published
// nor discarded loses its stage at this point, through ~Impl.
StagedTree::~StagedTree() = default;

StagedTree& StagedTree::operator=(StagedTree&& other) noexcept {
    // Without this test a self-move would leave impl_ null and destroy the state through previous,
    // removing the stage from disk.
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::exchange(impl_, std::move(other.impl_));
        // The new state is already in place when the old one goes, and the reset removes the old
        // stage if it was still staged.
        previous.reset();
    }
    return *this;
}

// Stays true after publishing, so the accessors still report the stage; staging_root and tree_path
// then name places the tree has left.
bool StagedTree::valid() const noexcept { return impl_ && !impl_->discarded; }
bool StagedTree::published() const noexcept { return impl_ && impl_->published; }
// The view points into the Impl. It survives a move of the StagedTree, since the Impl stays where
// it is on the heap, but not the Impl's destruction.
std::string_view StagedTree::staging_id() const noexcept {
    return impl_ ? std::string_view(impl_->staging_id) : std::string_view();
}
const std::filesystem::path& StagedTree::staging_root() const noexcept {
    return impl_ ? impl_->staging_root : empty_path();
}
const std::filesystem::path& StagedTree::tree_path() const noexcept { return impl_ ? impl_->tree_path : empty_path(); }
std::uint64_t StagedTree::entries() const noexcept { return impl_ ? impl_->entries : 0; }
std::uint64_t StagedTree::bytes() const noexcept { return impl_ ? impl_->bytes : 0; }
const std::vector<EntryInfo>& StagedTree::inventory() const noexcept {
    return impl_ ? impl_->inventory : empty_inventory();
}

// Moves the stage's tree to its final name with one rename, then syncs the parent and clears away
// the emptied stage. A failure up to and including the rename leaves published false and the stage
// intact, so the caller may try again, for instance under another name. After the rename nothing
// is rolled back: a failed fsync is reported in the result, not as an error.
Result::Result<PublishResult> StagedTree::publish(std::string_view new_child_name) {
    if (!impl_ || impl_->discarded || impl_->published) {
        return Result::failure(make_archive_error(ArchiveErrorCode::InvalidState,
                                                  "Archive::StagedTree::publish: invalid or already published tree"));
    }
    if (!is_safe_single_component(new_child_name, kMaxPublishNameBytes)) {
        return Result::failure(
            make_archive_error(ArchiveErrorCode::InvalidArgument,
                               "Archive::StagedTree::publish: new_child_name must be a safe immediate directory name"));
    }
    Impl& state = *impl_;
    const std::string name(new_child_name);
    const std::string tree(Detail::kTreeSubdir);
    int rename_status = -1;
    if (current_fault_point() == FaultPoint::PublishRenameUnsupported) {
        errno = ENOSYS;
    } else {
        // RENAME_NOREPLACE makes an existing target fail with EEXIST; a plain rename would
        // silently replace an empty directory. Both names are resolved through open descriptors,
        // so a renamed parent path does not redirect the move.
        rename_status = ::renameat2(state.stage_fd, tree.c_str(), state.parent_fd, name.c_str(), RENAME_NOREPLACE);
    }
    if (rename_status != 0) {
        // Saved at once, because building the message below may change errno.
        const int error_number = errno;
        if (error_number == EINVAL || error_number == ENOSYS) {
            return Result::failure(make_archive_error(
                ArchiveErrorCode::Unsupported,
                "Archive::StagedTree::publish: atomic no-replace rename is unsupported on this filesystem",
                std::error_code(error_number, std::generic_category())));
        }
        return Result::failure(make_errno_error(
            error_number, fmt::format("Archive::StagedTree::publish '{}'", sanitize_diagnostic_path(new_child_name))));
    }
    // Set straight after the rename, ahead of any step that can fail, so that a second publish and
    // a discard are refused from here on.
    state.published = true;

    // A tree extracted without durability had nothing synced on its way here, so neither is its rename.
    int fsync_error = 0;
    if (!state.durable) {
        fsync_error = 0;
    } else if (current_fault_point() == FaultPoint::PublishParentFsyncFailure) {
        fsync_error = EIO;
    } else if (::fsync(state.parent_fd) != 0) {
        fsync_error = errno;
    }
    close_fd(state.stage_fd);
    (void)Detail::remove_stage_dir(state.parent_fd, state.staging_id);  // the tree is out; leftovers are harmless
    // Released only after the removal, so that no sweep can lock the stage while it is being taken
    // down.
    close_fd(state.marker_fd);

    PublishResult result;
    // Built from the parent path as the caller gave it: parent "out" and name "data" give
    // "out/data", still relative.
    result.published_path = state.parent_dir / name;
    result.staging_id = state.staging_id;
    result.entries = state.entries;
    result.bytes = state.bytes;
    if (!state.durable) result.status = PublishDurability::NotRequested;
    // Cannot override NotRequested, since fsync_error stays 0 for a tree that is not durable.
    if (fsync_error != 0) {
        result.status = PublishDurability::DurabilityUnknown;
        result.warning = fmt::format(
            "parent directory fsync failed after atomic rename ({}): publication durability is unknown; inspect "
            "destination rather than assuming rollback",
            std::strerror(fsync_error));
    }
    return result;
}

// Repeating it after success, or calling it on an empty object, succeeds without doing anything.
// When removal fails, discarded stays false and the marker stays locked, so the call can be
// repeated and sweeps keep away meanwhile.
Result::Result<void> StagedTree::discard() {
    if (!impl_ || impl_->discarded) return {};
    Impl& state = *impl_;
    if (state.published) {
        return Result::failure(make_archive_error(ArchiveErrorCode::InvalidState,
                                                  "Archive::StagedTree::discard: tree is already published"));
    }
    close_fd(state.stage_fd);
    if (auto removed = Detail::remove_stage_dir(state.parent_fd, state.staging_id); !removed) {
        return Result::failure(
            Result::Error(fmt::format("retryable staging_id={}", state.staging_id), std::move(removed).error()));
    }
    state.discarded = true;
    close_fd(state.marker_fd);
    return {};
}

namespace {

// Only this much of a marker is read, so the created line must lie within it to be found.
constexpr std::size_t kMarkerReadBytes = 512;

// The marker's created value, when the marker is well formed.
std::optional<std::int64_t> marker_created(std::string_view marker) {
    if (marker.size() < Detail::kMarkerTag.size() || !marker.starts_with(Detail::kMarkerTag)) return std::nullopt;
    const std::size_t key = marker.find("created=");
    if (key == std::string_view::npos) return std::nullopt;
    // Skips the 8 characters of "created=" and stops at the newline: "created=1700\n" yields
    // "1700". Without a newline the rest of the text is parsed.
    std::string_view value = marker.substr(key + 8);
    return Str::parse_signed(value.substr(0, value.find('\n')));
}

bool owned_by(const struct stat& info, uid_t uid) { return info.st_uid == uid; }

// Opens and locks the marker of stage `stage_fd` when it is an owned regular file no live
// extraction holds; returns the locked descriptor and the bytes read, or nothing.
std::optional<std::pair<int, std::string>> lock_and_read_marker(int stage_fd, uid_t uid) {
    const std::string name(Detail::kMarkerName);
    struct stat info {};
    if (::fstatat(stage_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        !owned_by(info, uid)) {
        return std::nullopt;
    }
    int fd = ::openat(stage_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A stage whose marker is locked belongs to a live extraction or StagedTree.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close_fd(fd);
        return std::nullopt;
    }
    std::string bytes(kMarkerReadBytes, '\0');
    const ssize_t count = ::read(fd, bytes.data(), bytes.size());
    // The cast keeps the comparison signed, so a read error (-1) is rejected along with a marker
    // shorter than its tag.
    if (count < static_cast<ssize_t>(Detail::kMarkerTag.size())) {
        close_fd(fd);
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(count));
    return std::make_pair(fd, std::move(bytes));
}

// Whether the sweep may remove entry `name` of the parent; on true, `lock_fd` holds the stage's lock.
bool is_stale_stage(int parent_fd, const char* name, uid_t uid, std::int64_t now, std::int64_t max_age, int& lock_fd) {
    if (!std::string_view(name).starts_with(Detail::kStagePrefix)) return false;
    struct stat info {};
    if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) || !owned_by(info, uid)) {
        return false;
    }
    int stage_fd = ::openat(parent_fd, name, kDirectoryFlags);
    if (stage_fd < 0) return false;
    auto marker = lock_and_read_marker(stage_fd, uid);
    close_fd(stage_fd);
    if (!marker) return false;
    lock_fd = marker->first;
    const auto created = marker_created(marker->second);
    // The wider type keeps the subtraction from overflowing on an extreme created value. An age
    // equal to max_age is stale: now 1000, created 400 and max_age 600 give 600 < 600, which is
    // false. A created time in the future gives a negative age, so with a max_age of zero or more
    // the stage is kept.
    if (!created || static_cast<__int128>(now) - *created < max_age) {
        close_fd(lock_fd);
        return false;
    }
    return true;
}

}  // namespace

Result::Result<void> remove_directory_tree(int parent_fd, std::string_view name) {
    return Detail::remove_stage_dir(parent_fd, name);
}

Result::Result<std::uint64_t> cleanup_stale_staging(const std::filesystem::path& parent, std::chrono::seconds max_age) {
    int parent_fd = Detail::open_directory_nofollow(AT_FDCWD, parent.c_str());
    if (parent_fd < 0) return Result::failure(make_errno_error(errno, "Archive::cleanup_stale_staging: open parent"));
    // The listing gets its own descriptor because the directory stream takes it over and closedir
    // closes it, while parent_fd is still needed to examine and remove entries.
    const int listing_fd = ::openat(parent_fd, ".", kDirectoryFlags);
    if (listing_fd < 0) {
        const int error_number = errno;
        close_fd(parent_fd);
        return Result::failure(make_errno_error(error_number, "Archive::cleanup_stale_staging: dup parent"));
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error_number = errno;
        ::close(listing_fd);
        close_fd(parent_fd);
        return Result::failure(make_errno_error(error_number, "Archive::cleanup_stale_staging: fdopendir"));
    }
    const uid_t uid = ::geteuid();
    // Wall-clock time, since it is compared with a value stored on disk, possibly before a reboot;
    // it is read once, so all entries are judged against the same moment.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::uint64_t removed = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;  // a listing error ends the sweep quietly
        int lock_fd = -1;
        if (!is_stale_stage(parent_fd, entry->d_name, uid, now, max_age.count(), lock_fd)) continue;
        // A stage that cannot be removed is not counted, and the sweep goes on to the next entry.
        // The lock is held until the attempt is over.
        if (Detail::remove_stage_dir(parent_fd, entry->d_name)) ++removed;
        close_fd(lock_fd);
    }
    ::closedir(listing);
    close_fd(parent_fd);
    return removed;
}

namespace Detail {

StagedTree adopt_stage(AllocatedStage& stage, const std::filesystem::path& parent, std::vector<EntryInfo> entries,
                       std::uint64_t bytes, bool durable) {
    auto impl = std::make_unique<StagedTree::Impl>();
    // Each descriptor is replaced by -1 in the source, so the AllocatedStage destructor does not
    // close what the Impl now owns. Its tree_fd is not taken over.
    impl->parent_fd = std::exchange(stage.parent_fd, -1);
    impl->stage_fd = std::exchange(stage.stage_fd, -1);
    impl->marker_fd = std::exchange(stage.marker_fd, -1);
    impl->parent_dir = parent;
    impl->staging_root = std::move(stage.staging_root);
    impl->tree_path = std::move(stage.tree_path);
    impl->staging_id = std::move(stage.staging_id);
    // Must be read before the vector is moved into inventory below.
    impl->entries = entries.size();
    impl->bytes = bytes;
    impl->inventory = std::move(entries);
    impl->durable = durable;
    return StagedTree(std::move(impl));
}

}  // namespace Detail

}  // namespace Zarn::Archive
