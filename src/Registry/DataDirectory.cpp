// Creating and checking the directories of the data directory without following any link in it.
#include "Registry/DataDirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "Registry/BlobStore.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kDefaultDirectoryMode = 0777;  // narrowed by the umask

// Links inside the data directory would let its blobs, staging and sweep reach files elsewhere.
Result::Error not_a_real_directory(const fs::path& path, const struct stat& status) {
    const std::string message =
        S_ISLNK(status.st_mode)
            ? fmt::format(
                  "Registry: '{}' is a symbolic link; no link inside the data directory is followed: "
                  "make it a real directory",
                  path.native())
            : fmt::format("Registry: '{}' is not a directory", path.native());
    return System::make_system_error(System::map_errno_to_system_code(ENOTDIR), message);
}

Result::Error cannot_create(const fs::path& directory, int error_number) {
    return System::errno_error(fmt::format("Registry: cannot create directory '{}'", directory.native()), error_number);
}

// `absent_ok`: nothing there passes too (a directory made only when first needed).
Result::Result<void> require_real_directory(const fs::path& path, bool absent_ok = false) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (absent_ok && errno == ENOENT) return {};
        return Result::failure(System::errno_error(fmt::format("Registry: cannot inspect '{}'", path.native()), errno));
    }
    if (!S_ISDIR(status.st_mode)) return Result::failure(not_a_real_directory(path, status));
    return {};
}

// The identity of the directory just made at `directory`; none when it is gone already.
std::optional<DirectoryIdentity> identity_at(const fs::path& directory) noexcept {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return DirectoryIdentity{.device = status.st_dev, .inode = status.st_ino};
}

// mkdir with its missing parents made first (with the default modes). An existing entry is left to the
// caller: true when `directory` was made, false when something already stands there. Each directory
// that this call made, parents first, is added to `made` when given: what exists is known only by
// making it, since another process may make or remove a parent meanwhile.
Result::Result<bool> make_directory(const fs::path& directory, mode_t mode,
                                    std::vector<MadeDirectory>* made = nullptr) {
    const auto made_here = [&] {
        if (made == nullptr) return true;
        // Removed again at once by another process: nothing of it is this process's to remove.
        if (const auto identity = identity_at(directory)) {
            made->push_back(MadeDirectory{.path = directory, .identity = *identity});
        }
        return true;
    };
    if (::mkdir(directory.c_str(), mode) == 0) return made_here();
    int error_number = errno;
    if (error_number == ENOENT && directory.has_relative_path() && directory.has_parent_path()) {
        const fs::path parent = directory.parent_path();
        if (ZARN_TRY(make_directory(parent, kDefaultDirectoryMode, made)) == false) {
            // Outside the data directory a link is the operator's choice (a data directory on another disk).
            std::error_code ignored;
            if (!fs::is_directory(parent, ignored)) return Result::failure(cannot_create(parent, ENOTDIR));
        }
        if (::mkdir(directory.c_str(), mode) == 0) return made_here();
        error_number = errno;
    }
    if (error_number == EEXIST) return false;
    return Result::failure(cannot_create(directory, error_number));
}

// Removes `directory` when empty and still the one made: what another process put into it keeps it,
// and one that another process made at its path since is not this one's.
void remove_made_directory(const MadeDirectory& directory) noexcept {
    if (identity_at(directory.path) == directory.identity) (void)::rmdir(directory.path.c_str());
}

// Removes the directories of `made` (parents first) deepest first, as remove_made_directory does.
void remove_made_directories(const std::vector<MadeDirectory>& made) noexcept {
    for (auto directory = made.rbegin(); directory != made.rend(); ++directory) remove_made_directory(*directory);
}

// Every two-digit entry of a fanned-out store is a shard that the registry made, so it must be one. A
// store not made yet has none.
Result::Result<void> check_store_shards(const fs::path& store) {
    std::error_code error;
    for (fs::directory_iterator entry(store, error), end; !error && entry != end; entry.increment(error)) {
        if (Encoding::Hex::all_lowercase_digits(entry->path().filename().native(), 2)) {
            ZARN_TRY(require_real_directory(entry->path()));
        }
    }
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) {
        return Result::failure(System::errno_error(fmt::format("Registry: cannot read directory '{}'", store.native()),
                                                   error.value() != 0 ? error.value() : EIO));
    }
    return {};
}

Result::Error cannot_create_data_directories(Result::Error cause) {
    return Result::Error("RegistryService::open: cannot create data directories", std::move(cause));
}

Result::Error cannot_use_data_directory(const fs::path& root, Result::Error cause) {
    return Result::Error(fmt::format("RegistryService::open: cannot use data directory '{}'", root.native()),
                         std::move(cause));
}

Result::Error cannot_inspect(const fs::path& path, int error_number) {
    return System::errno_error(fmt::format("Registry: cannot inspect '{}'", path.native()), error_number);
}

// What making `store` below the data directory `root` would meet, found without making anything: the
// directories on the way that exist must be real ones, and the first that is missing must be one that
// this process may make. Failures read as those of the making would; a directory on the way that cannot
// be inspected is one that exists but cannot be used.
Result::Result<void> check_store_path(const fs::path& root, const fs::path& store) {
    fs::path directory = root;
    for (const fs::path& step : store.lexically_relative(root)) {
        const fs::path parent = directory;
        directory /= step;
        struct stat status {};
        if (::lstat(directory.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                return Result::failure(cannot_create_data_directories(not_a_real_directory(directory, status)));
            }
            continue;
        }
        if (const int error_number = errno; error_number != ENOENT) {
            return Result::failure(cannot_use_data_directory(root, cannot_inspect(directory, error_number)));
        }
        if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return Result::failure(cannot_create_data_directories(cannot_create(directory, errno)));
        }
        return {};
    }
    return {};
}

// check_store_path of the three stores, in the order they are made; the first failure.
Result::Result<void> check_store_paths(const RegistryService& service) {
    const fs::path& root = service.config.data_dir;
    for (const auto* store : {&service.cas_blobs_dir, &service.action_blobs_dir, &service.action_records_dir}) {
        ZARN_TRY(check_store_path(root, *store));
    }
    return {};
}

// A "tmp" and the shards of the stores, where present, are real directories.
Result::Result<void> check_layout(const RegistryService& service) {
    ZARN_TRY(require_real_directory(upload_staging_root(service.config.data_dir), true));
    ZARN_TRY(require_real_directory(body_spool_directory(service.config.data_dir), true));
    for (const auto* store : {&service.cas_blobs_dir, &service.action_blobs_dir, &service.action_records_dir}) {
        ZARN_TRY(check_store_shards(*store));
    }
    return {};
}

// Makes `name` (mode 0700) below the directory open as `parent_fd`, or finds it there, and opens it,
// never through a link; `path` names it in messages, which read as make_real_directory's do.
Result::Result<System::OwnedFd> make_real_directory_at(int parent_fd, const fs::path& name, const fs::path& path) {
    if (::mkdirat(parent_fd, name.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
        return Result::failure(cannot_create(path, errno));
    }
    System::OwnedFd directory(::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory) return directory;
    const int error_number = errno;
    struct stat status {};
    if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
        return Result::failure(not_a_real_directory(path, status));
    }
    return Result::failure(cannot_inspect(path, error_number));
}

}  // namespace

std::vector<std::string> names_in(int directory_fd) {
    std::vector<std::string> names;
    const int listed = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return names;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

bool unlink_regular_file_at(int parent, const char* name) noexcept {
    struct stat status {};
    return ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           ::unlinkat(parent, name, 0) == 0;
}

bool remove_tree_at(int parent, const char* name) noexcept {
    if (::unlinkat(parent, name, 0) == 0) return true;
    // A directory: unlink refuses it with EISDIR, or EPERM on some file systems.
    if (errno != EISDIR && errno != EPERM) return false;
    const System::OwnedFd directory(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return false;
    try {
        for (const std::string& entry : names_in(directory.get())) (void)remove_tree_at(directory.get(), entry.c_str());
    } catch (const std::bad_alloc&) {
        return false;  // what is left stays, as when a removal fails
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

System::OwnedFd open_real_directory_at(int parent_fd, const fs::path& relative) noexcept {
    System::OwnedFd directory(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    for (const fs::path& step : relative) {
        if (!directory) break;
        directory =
            System::OwnedFd(::openat(directory.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return directory;
}

Result::Result<System::OwnedFd> make_real_directories_at(int parent_fd, const fs::path& parent,
                                                         const fs::path& relative) {
    System::OwnedFd directory(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    if (!directory) return Result::failure(cannot_inspect(parent, errno));
    fs::path path = parent;
    for (const fs::path& step : relative) {
        path /= step;
        directory = ZARN_TRY(make_real_directory_at(directory.get(), step, path));
    }
    return directory;
}

Result::Result<void> make_real_directory(const fs::path& directory, mode_t mode) {
    if (ZARN_TRY(make_directory(directory, mode))) return {};
    return require_real_directory(directory);
}

std::filesystem::path body_spool_directory(const std::filesystem::path& data_dir) {
    return upload_staging_root(data_dir) / "bodies";
}

Result::Result<System::OwnedFd> make_body_spool_directory(const std::filesystem::path& data_dir, int data_dir_fd) {
    const System::OwnedFd spool = ZARN_TRY(
        make_real_directories_at(data_dir_fd, data_dir, body_spool_directory(data_dir).lexically_relative(data_dir)));
    System::OwnedFd opened(::openat(spool.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return Result::failure(cannot_inspect(body_spool_directory(data_dir), errno));
    return opened;
}

Result::Result<void> check_data_directory(const RegistryService& service) {
    const fs::path& root = service.config.data_dir;
    // The data directory itself may be a link (to another disk, say). When it is missing, there is
    // nothing below it to check, and making it is what finds out whether it can be made.
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) {
        const int error_number = errno;
        if (error_number == ENOENT) return {};
        // A path through a file can never be made; anything else hides a directory that may exist.
        if (error_number == ENOTDIR) {
            return Result::failure(cannot_create_data_directories(cannot_create(root, error_number)));
        }
        return Result::failure(cannot_use_data_directory(root, cannot_inspect(root, error_number)));
    }
    if (!S_ISDIR(status.st_mode)) return Result::failure(cannot_create_data_directories(cannot_create(root, ENOTDIR)));
    // An existing directory that this process cannot list or enter is one it cannot use; nothing is
    // to be created there.
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        const int error_number = errno;
        return Result::failure(cannot_use_data_directory(
            root,
            System::errno_error(fmt::format("Registry: cannot read directory '{}'", root.native()), error_number)));
    }
    ZARN_TRY(check_store_paths(service));
    if (auto layout = check_layout(service); !layout) {
        return Result::failure(cannot_use_data_directory(root, std::move(layout).error()));
    }
    return {};
}

Result::Result<std::vector<MadeDirectory>> make_data_directory(const RegistryService& service) {
    const fs::path& root = service.config.data_dir;
    std::vector<MadeDirectory> made;
    auto made_root = make_directory(root, kPrivateDirectoryMode, &made);
    if (!made_root) {
        remove_made_directories(made);
        return Result::failure(cannot_create_data_directories(std::move(made_root).error()));
    }
    if (*made_root) return made;
    std::error_code ignored;
    if (fs::is_directory(root, ignored)) return made;
    remove_made_directories(made);
    return Result::failure(cannot_create_data_directories(cannot_create(root, ENOTDIR)));
}

fs::path nearest_existing_directory(const fs::path& data_dir) {
    fs::path directory = data_dir;
    std::error_code error;
    while (!directory.empty() && !fs::exists(directory, error)) directory = directory.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

std::optional<DirectoryIdentity> identity_of(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return DirectoryIdentity{.device = status.st_dev, .inode = status.st_ino};
}

bool names_directory(const fs::path& path, const DirectoryIdentity& identity) noexcept {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && status.st_dev == identity.device && status.st_ino == identity.inode;
}

StartFootprint::StartFootprint(const RegistryService& service, std::vector<MadeDirectory> made)
    : data_dir_(service.config.data_dir), made_(std::move(made)) {
    for (const fs::path& entry : {service.metadata_path, service.lock_path, service.device_key_path,
                                  service.audit_trail.path(), service.cas_blobs_dir.parent_path(),
                                  service.action_blobs_dir.parent_path(), upload_staging_root(data_dir_)}) {
        entries_.push_back(entry.filename());
    }
}

void StartFootprint::add(std::vector<MadeDirectory> made) {
    made_.insert(made_.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
}

void StartFootprint::hold(const System::OwnedFd& lock) {
    held_ = identity_of(lock.get());
    if (!held_) return;  // unknown: nothing in the directory is removed
    lock_ = &lock;
    std::erase_if(entries_, [&](const fs::path& entry) {
        struct stat existing {};
        return ::fstatat(lock.get(), entry.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
}

bool StartFootprint::path_names_held() const noexcept { return held_ && names_directory(data_dir_, *held_); }

void StartFootprint::remove_entries() const noexcept {
    if (lock_ == nullptr) return;
    for (const fs::path& entry : entries_) remove_tree_at(lock_->get(), entry.c_str());
}

void StartFootprint::remove_made_data_directory(const MadeDirectory& directory) const noexcept {
    if (held_ == directory.identity) {
        remove_made_directory(directory);
        return;
    }
    // Not held by this start: another start may hold it, and keeps it then.
    const System::OwnedFd probe(::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!probe || identity_of(probe.get()) != directory.identity) return;
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) return;
    remove_made_directory(directory);
}

StartFootprint::~StartFootprint() {
    if (kept_) return;
    // What cannot be removed stays; the start's own error is what is reported.
    remove_entries();
    for (auto directory = made_.rbegin(); directory != made_.rend(); ++directory) {
        if (directory->path == data_dir_) {
            remove_made_data_directory(*directory);
        } else {
            remove_made_directory(*directory);
        }
    }
}

Result::Result<void> create_data_directories(const RegistryService& service, int data_dir_fd) {
    const fs::path& root = service.config.data_dir;
    std::optional<Result::Error> first_failure;
    for (const auto* store : {&service.cas_blobs_dir, &service.action_blobs_dir, &service.action_records_dir}) {
        auto made = make_real_directories_at(data_dir_fd, root, store->lexically_relative(root));
        if (!made && !first_failure) first_failure = std::move(made).error();
    }
    if (!first_failure) return {};
    return Result::failure(cannot_create_data_directories(std::move(*first_failure)));
}

}  // namespace Zarn::Build::Registry::Detail
