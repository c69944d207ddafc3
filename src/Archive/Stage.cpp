// Staging directories: allocation, durable small files, directory fsync, the one-pass flush and removal.
#include "Archive/Stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Archive/FdIo.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/FaultPoint.hpp"

namespace Zarn::Archive::Detail {
namespace {

// Creates, flushes and removes staging directories. allocate_stage() claims a new directory under
// a parent, puts a locked marker and a tree subdirectory in it, and returns an object that owns
// the open descriptors; the marker stays locked while its descriptor is open. Staged data can be
// flushed by one syncfs() or by an fsync() per file and directory, and syncfs_flushes_everything()
// tells whether the first is enough. remove_stage_dir() empties and deletes a stage, and
// allocate_stage() also uses it to undo a half-made one.
constexpr int kExclusiveCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Atomic, so that stages allocated at the same time in one process get different numbers; the pid
// in the name separates processes.
std::atomic<std::uint64_t> g_stage_counter{0};

// Whether the running kernel's syncfs reports write-back errors, which it does from Linux 5.8 on;
// before, a write that failed on its way to the disk could pass through it unseen.
bool syncfs_reports_errors() noexcept {
    // Worked out on the first call and kept. A release string that cannot be read or parsed counts
    // as not reporting errors.
    static const bool reports = [] {
        utsname names{};
        if (::uname(&names) != 0) return false;
        const std::string_view release = names.release;
        const char* end = release.data() + release.size();
        unsigned major = 0;
        unsigned minor = 0;
        // Only the leading major.minor matters: "5.15.0-generic" gives 5 and 15, which passes
        // since 15 is compared with 8 as a number. 6.1 passes on its major alone, while 5.4 and
        // 4.19 do not.
        const auto [dot, major_error] = std::from_chars(release.data(), end, major);
        if (major_error != std::errc() || dot == end || *dot != '.') return false;
        if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

std::string marker_text() {
    const auto created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fmt::format("ZARN_STAGE_MARKER_V1\npid={}\nuid={}\ncreated={}\n", ::getpid(), ::geteuid(),
                       static_cast<std::int64_t>(created));
}

// Writes the marker like write_file_at, but locks it before the first byte lands and keeps
// the locked descriptor: a sweeper that reads a complete marker can then never lock it.
Result::Result<int> write_locked_marker(int stage_fd, bool durable) {
    const std::string name(kMarkerName);
    const int fd = ::openat(stage_fd, name.c_str(), kExclusiveCreateFlags, 0600);
    if (fd < 0) return Result::failure(make_errno_error(errno, fmt::format("Archive: create '{}'", name)));
    // Closing the descriptor drops the lock, and the unlink keeps a partial marker from staying
    // behind. The error argument is built before the lambda runs, so close() and unlinkat() cannot
    // disturb the errno it was made from.
    auto discard = [&](Result::Error error) {
        ::close(fd);
        ::unlinkat(stage_fd, name.c_str(), 0);
        return Result::failure(std::move(error));
    };
    // A signal may interrupt the wait for the lock; that is no failure, so the call is repeated.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return discard(make_errno_error(errno, fmt::format("Archive: lock '{}'", name)));
    }
    const std::string text = marker_text();
    if (auto written = write_all_fd(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !written) {
        return discard(std::move(written).error());
    }
    if (durable && ::fsync(fd) != 0) return discard(make_errno_error(errno, fmt::format("Archive: fsync '{}'", name)));
    // The caller now owns the descriptor and must keep it open for as long as the lock is to hold.
    return fd;
}

}  // namespace

// Linux can answer ENOTDIR for a symlink when both a directory and no following are asked for. A
// second look at the name separates the cases: errno ends as ELOOP for a symlink and ENOTDIR for
// anything else.
int open_directory_nofollow(int dir_fd, const char* path) noexcept {
    const int fd = ::openat(dir_fd, path, kDirectoryFlags);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    struct stat info {};
    // fstatat() may have changed errno, so both branches set it again.
    if (::fstatat(dir_fd, path, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        errno = ELOOP;
    else
        errno = ENOTDIR;
    return -1;
}

// Stores -1 before closing, so a second call on the same variable does nothing.
void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Leaves -1 in the descriptors of `other`, so its destructor closes nothing and each descriptor
// keeps a single owner.
AllocatedStage::AllocatedStage(AllocatedStage&& other) noexcept
    : parent_fd(std::exchange(other.parent_fd, -1)),
      stage_fd(std::exchange(other.stage_fd, -1)),
      tree_fd(std::exchange(other.tree_fd, -1)),
      marker_fd(std::exchange(other.marker_fd, -1)),
      staging_id(std::move(other.staging_id)),
      staging_root(std::move(other.staging_root)),
      tree_path(std::move(other.tree_path)) {}

// Closes the descriptors but leaves the directory on disk; deleting it takes a call to
// remove_stage_dir().
AllocatedStage::~AllocatedStage() {
    close_fd(tree_fd);
    close_fd(stage_fd);
    close_fd(marker_fd);
    close_fd(parent_fd);
}

// mkdirat() fails on an existing name, so its success proves that this call made the directory.
// Until then an error return only has descriptors to close, which the destructor of `stage` does;
// afterwards the directory has to be removed as well.
Result::Result<AllocatedStage> allocate_stage(const std::filesystem::path& parent, bool durable) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        return Result::failure(make_archive_error(
            ArchiveErrorCode::IoError, fmt::format("Archive: cannot create parent directory: {}", ec.message()), ec));
    }
    AllocatedStage stage;
    stage.parent_fd = open_directory_nofollow(AT_FDCWD, parent.c_str());
    if (stage.parent_fd < 0) return Result::failure(make_errno_error(errno, "Archive: open parent directory"));

    // Only EEXIST leads to another try, with a fresh number; other errors end the loop at once. A
    // name can be taken by a stage left over from an earlier process that had the same pid.
    for (int attempt = 0;; ++attempt) {
        if (attempt == kMaxStageAttempts) {
            return Result::failure(make_archive_error(ArchiveErrorCode::InvalidState,
                                                      "Archive: exhausted attempts to create exclusive staging dir"));
        }
        const std::uint64_t number = g_stage_counter.fetch_add(1);
        std::string name = fmt::format("{}{}-{}", kStagePrefix, ::getpid(), number);
        if (::mkdirat(stage.parent_fd, name.c_str(), 0700) == 0) {
            stage.staging_id = std::move(name);
            break;
        }
        if (errno != EEXIST) return Result::failure(make_errno_error(errno, "Archive: create exclusive staging dir"));
    }

    const char* id = stage.staging_id.c_str();
    stage.stage_fd = ::openat(stage.parent_fd, id, kDirectoryFlags);
    if (stage.stage_fd < 0) {
        // Saved first, because unlinkat() may overwrite errno.
        const int error_number = errno;
        ::unlinkat(stage.parent_fd, id, AT_REMOVEDIR);
        return Result::failure(make_errno_error(error_number, "Archive: open created staging dir"));
    }
    // Removes what was made so far; a failure leaves a marked stage for stale cleanup.
    auto abandon = [&](Result::Error error) {
        // The marker's descriptor is closed only after the removal, so its lock holds while the
        // directory is being deleted. If the marker was never made, marker_fd is still -1 and is
        // skipped.
        close_fd(stage.stage_fd);
        (void)remove_stage_dir(stage.parent_fd, stage.staging_id);
        close_fd(stage.marker_fd);
        return Result::failure(std::move(error));
    };
    // Comes before the tree is made, so a stage that has a tree already has its locked marker.
    auto marker = write_locked_marker(stage.stage_fd, durable);
    if (!marker) return abandon(std::move(marker).error());
    stage.marker_fd = *marker;
    const std::string tree(kTreeSubdir);
    if (::mkdirat(stage.stage_fd, tree.c_str(), 0755) != 0)
        return abandon(make_errno_error(errno, "Archive: mkdirat staging tree"));
    stage.tree_fd = ::openat(stage.stage_fd, tree.c_str(), kDirectoryFlags);
    if (stage.tree_fd < 0) return abandon(make_errno_error(errno, "Archive: open staging tree"));

    // Built from `parent` as given, so a relative parent yields relative paths.
    stage.staging_root = parent / stage.staging_id;
    stage.tree_path = stage.staging_root / tree;
    return stage;
}

// Fails if the name already exists. A failed write or fsync removes the file again, so no partial
// content stays under that name. `durable` covers the file itself; its entry in the directory
// needs an fsync of the directory.
Result::Result<void> write_file_at(int dir_fd, std::string_view name_view, std::string_view content, unsigned mode,
                                   bool durable) {
    const std::string name(name_view);
    const int fd = ::openat(dir_fd, name.c_str(), kExclusiveCreateFlags, mode);
    if (fd < 0) return Result::failure(make_errno_error(errno, fmt::format("Archive: create '{}'", name)));
    if (auto written = write_all_fd(fd, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        !written) {
        ::close(fd);
        ::unlinkat(dir_fd, name.c_str(), 0);
        return Result::failure(std::move(written).error());
    }
    if (durable && ::fsync(fd) != 0) {
        // Taken before close() and unlinkat(), which may change errno.
        const int error_number = errno;
        ::close(fd);
        ::unlinkat(dir_fd, name.c_str(), 0);
        return Result::failure(make_errno_error(error_number, fmt::format("Archive: fsync '{}'", name)));
    }
    if (::close(fd) != 0) return Result::failure(make_errno_error(errno, fmt::format("Archive: close '{}'", name)));
    return {};
}

// Tells whether one syncfs() can stand in for an fsync() of each staged file and directory. Any
// doubt, be it an unlisted file system or a failed fstatfs(), gives false and so points to the
// slower way.
bool syncfs_flushes_everything(int fd) noexcept {
    if (current_fault_point() == FaultPoint::StageSyncfsUnsupported || !syncfs_reports_errors()) return false;
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    // f_type is signed on many platforms; the cast makes it comparable with magic numbers whose
    // top bit is set in 32 bits, such as that of Btrfs.
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC: return true;
        default: return false;
    }
}

// Flushes the whole file system that holds `fd`, so one call covers everything staged on it,
// provided it comes after the last write.
Result::Result<void> sync_stage_file_system(int fd, std::string_view what) {
    if (current_fault_point() == FaultPoint::StageSyncFailure) return Result::failure(make_errno_error(EIO, what));
    if (::syncfs(fd) != 0) return Result::failure(make_errno_error(errno, what));
    return {};
}

Result::Result<void> fsync_staged_file(int fd, std::string_view what) {
    // The same fault point as in sync_stage_file_system(), so an injected failure strikes
    // whichever way of flushing is taken.
    if (current_fault_point() == FaultPoint::StageSyncFailure) return Result::failure(make_errno_error(EIO, what));
    if (::fsync(fd) != 0) return Result::failure(make_errno_error(errno, what));
    return {};
}

// Sorts by number of slashes, deepest first, then by length, longest first. The set {"a", "a/b",
// "c/d/e", "long"} gives "c/d/e", "a/b", "long", "a". A child has more slashes than its parent, so
// it always comes earlier.
std::vector<std::string> bottom_up_order(const std::set<std::string>& dirs) {
    std::vector<std::string> order(dirs.begin(), dirs.end());
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        const auto depth_a = depth(a);
        const auto depth_b = depth(b);
        return depth_a != depth_b ? depth_a > depth_b : a.size() > b.size();
    });
    return order;
}

// Syncs the listed directories, children before parents, and the tree root last. Paths are
// relative to `tree_fd`, and a parent missing from `dirs` is opened on the way but not synced. An
// empty set still syncs the root.
Result::Result<void> fsync_directories_bottom_up(int tree_fd, const std::set<std::string>& dirs) {
    for (const std::string& dir : bottom_up_order(dirs)) {
        // Opening "." gives a descriptor of its own, so the walk can close `fd` at each step
        // without closing the caller's `tree_fd`.
        int fd = ::openat(tree_fd, ".", kDirectoryFlags);
        if (fd < 0) return Result::failure(make_errno_error(errno, "Archive: duplicate tree fd for fsync"));
        std::size_t start = 0;
        while (start < dir.size()) {
            // For "a/bc" the first round takes "a" and moves start to 2; the second finds no
            // slash, takes "bc" up to the size of 4 and sets start to 5, which ends the walk.
            // Opening one component at a time applies kDirectoryFlags to each of them.
            const std::size_t slash = std::min(dir.find('/', start), dir.size());
            const std::string component = dir.substr(start, slash - start);
            const int next = ::openat(fd, component.c_str(), kDirectoryFlags);
            if (next < 0) {
                const int error_number = errno;
                ::close(fd);
                return Result::failure(make_errno_error(error_number, "Archive: open dir for fsync"));
            }
            ::close(fd);
            fd = next;
            start = slash + 1;
        }
        if (::fsync(fd) != 0) {
            const int error_number = errno;
            ::close(fd);
            return Result::failure(make_errno_error(error_number, "Archive: fsync staged subdirectory"));
        }
        ::close(fd);
    }
    if (::fsync(tree_fd) != 0) return Result::failure(make_errno_error(errno, "Archive: fsync staged tree root"));
    return {};
}

Result::Result<void> remove_stage_dir(int parent_fd, std::string_view name_view) {
    if (current_fault_point() == FaultPoint::StageCleanupFailure) {
        return Result::failure(
            make_archive_error(ArchiveErrorCode::IoError, "Archive: injected staging cleanup failure"));
    }
    const std::string name(name_view);
    const int fd = ::openat(parent_fd, name.c_str(), kDirectoryFlags);
    if (fd < 0) {
        // A stage that is already gone counts as removed, so repeating the call does no harm.
        if (errno == ENOENT) return {};
        return Result::failure(make_errno_error(errno, "Archive: open staging root for cleanup"));
    }
    auto contents = remove_directory_contents_nofollow(fd);
    ::close(fd);
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return contents;
    // When emptying failed, its error is kept, since the failed removal of a directory that is not
    // empty only follows from it.
    if (contents) return Result::failure(make_errno_error(errno, "Archive: remove staging root"));
    return contents;
}

// Deletes everything below `dir_fd` but not the directory itself, and leaves the descriptor open
// for the caller. It goes on after an error so that as much as possible is removed, and reports
// the first one.
Result::Result<void> remove_directory_contents_nofollow(int dir_fd) {
    // fdopendir() takes over the descriptor it is given and closedir() closes it, so the listing
    // needs one of its own. A dup() would share its read position with `dir_fd`.
    const int listing_fd = ::openat(dir_fd, ".", kDirectoryFlags);
    if (listing_fd < 0) return Result::failure(make_errno_error(errno, "Archive: duplicate dir fd for cleanup"));
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error_number = errno;
        ::close(listing_fd);
        return Result::failure(make_errno_error(error_number, "Archive: fdopendir failed"));
    }
    std::optional<Result::Error> first;
    auto record = [&](int error_number, std::string_view text) {
        if (!first) first = make_errno_error(error_number, text);
    };
    for (;;) {
        // readdir() returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) record(errno, "Archive: readdir failed");
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // A symlink is looked at as itself, so a link to a directory is unlinked below and its
        // target is never entered.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since it was listed is already in the wanted state.
            if (errno != ENOENT) record(errno, "Archive: fstatat during cleanup");
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(dir_fd, entry->d_name, kDirectoryFlags);
            if (child < 0) {
                record(errno, "Archive: openat subdir during cleanup");
                continue;
            }
            if (auto nested = remove_directory_contents_nofollow(child); !nested && !first)
                first = std::move(nested).error();
            ::close(child);
            if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                record(errno, "Archive: unlinkat subdir");
        } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
            record(errno, "Archive: unlinkat entry");
        }
    }
    ::closedir(listing);
    if (first) return Result::failure(std::move(*first));
    return {};
}

}  // namespace Zarn::Archive::Detail
