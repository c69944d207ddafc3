// Verification of a staged tree filled by an extraction worker: a walk through descriptors
// that accepts exactly what the inventory declares.
#include "Archive/TreeVerification.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "Archive/Stage.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Archive::Detail {

namespace {

// Compares a directory tree on disk with a list of declared entries and then flushes it to
// storage. The constructor turns the entries into lookup tables; run() takes the device and flush
// mode from the root descriptor, and visit() recurses through visit_directory() and visit_file(),
// which refuse undeclared names and record the others. Missing entries show up only after the
// walk, when run() compares the seen and declared counts. The walk also notes whether anything
// lies on another device, which decides how the final flush is done.
[[nodiscard]] Result::Error rejected(std::string_view what) {
    return make_archive_error(ArchiveErrorCode::PolicyViolation,
                              fmt::format("Archive: parent verification rejected {} in staged tree", what));
}

// closedir() also closes the descriptor that fdopendir() took over, so once the stream exists
// nothing else may close it.
struct DirectoryCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

class TreeVerifier {
  public:
    TreeVerifier(const std::vector<EntryInfo>& entries, const ReadLimits& limits, bool inherited_setgid)
        : limits_(limits), inherited_setgid_(inherited_setgid) {
        for (const auto& entry : entries) {
            // Each part of the path that ends before a slash is declared as a directory:
            // "a/b/c.txt" adds "a" and "a/b" even without entries of their own. The set absorbs
            // repeats.
            for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
                 slash = entry.path.find('/', slash + 1)) {
                declared_directories_.insert(entry.path.substr(0, slash));
            }
            if (entry.type == EntryType::Directory) {
                declared_directories_.insert(entry.path);
            } else {
                // emplace() keeps the first size when a path is listed twice.
                declared_files_.emplace(entry.path, entry.size);
            }
        }
    }

    [[nodiscard]] Result::Result<void> run(int tree_fd) {
        struct stat root {};
        if (::fstat(tree_fd, &root) != 0) return Result::failure(make_errno_error(errno, "Archive: verify fstat tree"));
        // The walk covers only what lies below the root, so the root's own mode is checked here.
        ZARN_TRY(check_set_id(root.st_mode, true));
        // The device and flush mode must be known before visit(), because visit_file() uses both
        // to decide whether a file is flushed at once.
        tree_device_ = root.st_dev;
        one_pass_ = syncfs_flushes_everything(tree_fd);
        ZARN_TRY(visit(tree_fd, "", 0));
        // A name enters a seen set only after it was found among the declared ones, so equal
        // counts mean equal sets.
        if (seen_files_.size() != declared_files_.size() || seen_directories_.size() != declared_directories_.size()) {
            return Result::failure(make_archive_error(ArchiveErrorCode::Corrupt,
                                                      "Archive: staged tree missing entries declared in inventory"));
        }
        // The worker's own flush is not trusted: the tree is flushed again here, in one pass where
        // the file system allows (which covers its directories, see the in-process extraction).
        if (one_pass_) ZARN_TRY(sync_stage_file_system(tree_fd, "Archive: parent verify fsync file"));
        if (one_pass_ && !other_device_seen_) return {};
        return fsync_directories_bottom_up(tree_fd, declared_directories_);
    }

    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

  private:
    // A set-id file or directory would keep its bit once published; only a directory's S_ISGID
    // that the kernel itself propagates from the parent is expected.
    [[nodiscard]] Result::Result<void> check_set_id(mode_t mode, bool is_directory) const {
        // With inherited_setgid_ a directory of mode 02755 passes and one of 04755 still fails; a
        // file is allowed neither bit.
        const mode_t tolerated = is_directory && inherited_setgid_ ? S_ISGID : 0;
        if ((mode & (S_ISUID | S_ISGID) & ~tolerated) != 0) return Result::failure(rejected("set-id mode"));
        return {};
    }

    [[nodiscard]] Result::Result<void> visit(int dir_fd, const std::string& prefix, std::uint64_t depth) {
        // The root has depth 0, so with a limit of 2 the directory "a/b" is still listed and
        // "a/b/c" fails.
        if (depth > limits_.max_path_components) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive: staged directory depth exceeds limit"));
        }
        // Opening "." gives the listing a descriptor and read position of its own; dir_fd stays
        // open for the fstatat() and openat() calls made during the loop.
        const int listing_fd = ::openat(dir_fd, ".", kDirectoryFlags);
        if (listing_fd < 0) return Result::failure(make_errno_error(errno, "Archive: verify openat dir"));
        DirectoryStream listing(::fdopendir(listing_fd));
        if (!listing) {
            // A failed fdopendir() leaves the descriptor with us, and close() may overwrite errno,
            // so the error is saved first.
            const int error_number = errno;
            ::close(listing_fd);
            return Result::failure(make_errno_error(error_number, "Archive: verify fdopendir"));
        }
        for (;;) {
            // readdir() returns null both at the end and on failure. Only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* item = ::readdir(listing.get());
            if (item == nullptr) {
                if (errno != 0) return Result::failure(make_errno_error(errno, "Archive: verify readdir"));
                return {};
            }
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            const std::string rel = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
            struct stat info {};
            // Without AT_SYMLINK_NOFOLLOW the call would describe a link's target and the symlink
            // test below could not match.
            if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return Result::failure(make_errno_error(errno, "Archive: verify fstatat"));
            }
            if (S_ISLNK(info.st_mode)) return Result::failure(rejected("symlink"));
            if (S_ISDIR(info.st_mode)) {
                ZARN_TRY(visit_directory(dir_fd, item->d_name, rel, info, depth));
            } else if (S_ISREG(info.st_mode)) {
                ZARN_TRY(visit_file(dir_fd, item->d_name, rel, info));
            } else {
                return Result::failure(rejected("special file"));
            }
        }
    }

    [[nodiscard]] Result::Result<void> visit_directory(int dir_fd, const char* name, const std::string& rel,
                                                       const struct stat& info, std::uint64_t depth) {
        if (!declared_directories_.contains(rel)) {
            return Result::failure(make_archive_error(
                ArchiveErrorCode::PolicyViolation,
                fmt::format("Archive: unexpected directory in staged tree '{}'", sanitize_diagnostic_path(rel))));
        }
        ZARN_TRY(check_set_id(info.st_mode, true));
        seen_directories_.insert(rel);
        if (info.st_dev != tree_device_) other_device_seen_ = true;
        // The child stays open until the recursion below it returns, as does each level's listing,
        // so the depth limit also bounds the descriptors held.
        const System::OwnedFd child(::openat(dir_fd, name, kDirectoryFlags));
        if (!child.valid()) return Result::failure(make_errno_error(errno, "Archive: verify openat subdir"));
        return visit(child.get(), rel, depth + 1);
    }

    [[nodiscard]] Result::Result<void> visit_file(int dir_fd, const char* name, const std::string& rel,
                                                  const struct stat& info) {
        // A count above 1 means the same inode has another name, inside the tree or elsewhere.
        if (info.st_nlink > 1) return Result::failure(rejected("hardlink"));
        const auto declared = declared_files_.find(rel);
        if (declared == declared_files_.end()) {
            return Result::failure(make_archive_error(
                ArchiveErrorCode::PolicyViolation,
                fmt::format("Archive: unexpected file in staged tree '{}'", sanitize_diagnostic_path(rel))));
        }
        ZARN_TRY(check_set_id(info.st_mode, false));
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // total_ never passes max_total_bytes, so the subtraction cannot wrap, while total_ + size
        // could. With a maximum of 100 and 70 already counted, 30 bytes fit and 31 fail.
        if (size != declared->second || size > limits_.max_file_bytes || size > limits_.max_total_bytes - total_) {
            return Result::failure(make_archive_error(
                ArchiveErrorCode::Corrupt, "Archive: staged file size disagrees with inventory or exceeds limit"));
        }
        total_ += size;
        seen_files_.insert(rel);
        // The one pass after the walk flushes the files of the tree's file system; one on another
        // file system (a mount inside the stage) is out of its reach and is flushed here.
        if (one_pass_ && info.st_dev == tree_device_) return {};
        if (info.st_dev != tree_device_) other_device_seen_ = true;
        // O_NOFOLLOW makes the open fail if the name has become a symlink since fstatat() looked
        // at it.
        const System::OwnedFd file(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) return Result::failure(make_errno_error(errno, "Archive: parent verify fsync file"));
        return fsync_staged_file(file.get(), "Archive: parent verify fsync file");
    }

    // Held by reference: the caller's limits must outlive the verifier.
    const ReadLimits& limits_;
    bool inherited_setgid_;
    std::map<std::string, std::uint64_t> declared_files_;
    std::set<std::string> declared_directories_;
    std::set<std::string> seen_files_;
    std::set<std::string> seen_directories_;
    std::uint64_t total_ = 0;
    dev_t tree_device_ = 0;
    bool one_pass_ = false;           // the tree's file system is flushed by one syncfs
    bool other_device_seen_ = false;  // something lies on another file system, out of that pass's reach
};

}  // namespace

Result::Result<void> verify_staged_tree_on_disk(int tree_fd, const std::vector<EntryInfo>& entries,
                                                const ReadLimits& limits, std::uint64_t& total, bool inherited_setgid) {
    TreeVerifier verifier(entries, limits, inherited_setgid);
    total = 0;
    auto verified = verifier.run(tree_fd);
    // Copied on failure too, when it holds the bytes accepted before the walk stopped.
    total = verifier.total();
    return verified;
}

}  // namespace Zarn::Archive::Detail
