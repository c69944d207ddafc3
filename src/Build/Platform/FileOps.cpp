// Path and metadata services of the build layer, and the file changes built on them.
#include "Zarn/Build/Platform/FileOps.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <set>
#include <system_error>
#include <utility>

#include "Build/Platform/FileOpsTesting.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/FileLock.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/ReplaceFile.hpp"
#include "Zarn/System/SystemError.hpp"
#include "Zarn/System/Timestamps.hpp"

namespace Zarn::Build::Platform {

namespace fs = std::filesystem;
using Result::Error;
using System::SystemErrorCode;

namespace {

// The platform services' one builder of errno-based errors.
Error sys_err(int error_number, std::string_view message) { return System::errno_error(message, error_number); }

constexpr int kMaxLinksFollowed = 40;
constexpr int kMaxReadlinkAttempts = 8;
constexpr std::size_t kDefaultLinkBuffer = 256;

// Reads a link target of any length; lstat may report 0 (/proc links) or a stale size.
// An empty optional means the target kept filling the buffer on every attempt.
Result::Result<std::optional<std::string>> read_link_target(const fs::path& path, std::int64_t reported_size) {
    // The extra byte lets a complete read be told from a cut one: a reported size of 10 gives
    // capacity 11, and a result of 10 is known to be whole. With no reported size the attempts run
    // from 256 bytes up to 32768, doubling each time.
    std::size_t capacity = reported_size > 0 ? static_cast<std::size_t>(reported_size) + 1 : kDefaultLinkBuffer;
    for (int attempt = 0; attempt < kMaxReadlinkAttempts; ++attempt, capacity *= 2) {
        std::string buffer(capacity, '\0');
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            // errno is saved before the message is built, because formatting may allocate and
            // overwrite it. The same order is kept throughout the error paths below.
            const int error_number = errno;
            return Result::failure(
                sys_err(error_number, fmt::format("stat_lstat: readlink failed for '{}'", path.native())));
        }
        // readlink cuts silently and adds no terminator, so a result that exactly fills the buffer
        // may be incomplete and is read again with twice the room.
        if (static_cast<std::size_t>(length) < capacity) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
    }
    // Giving up is reported as an empty optional, not as an error; stat_lstat then leaves the
    // target empty.
    return std::optional<std::string>{};
}

Error symlink_loop_error(const fs::path& link) {
    return System::make_system_error(SystemErrorCode::InvalidArgument,
                                     fmt::format("resolve_confined_path: symlink loop detected at '{}'", link.native()),
                                     ELOOP);
}

// The components of `path` after position `from`, joined onto `base`.
fs::path join_remaining(fs::path base, fs::path::const_iterator from, fs::path::const_iterator end) {
    // Callers pass the iterator after the component they have just handled. With nothing left,
    // `base` comes back unchanged and gains no trailing slash.
    for (; from != end; ++from) base /= *from;
    return base;
}

// The weakly canonical form of a root; the empty root has none (the library would give "").
Result::Result<fs::path> canonical_root(const fs::path& root) {
    if (root.empty()) {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         "resolve_confined_path: cannot canonicalize root ''"));
    }
    std::error_code ec;
    // The root need not exist in full: links in its existing part are resolved and the rest is
    // kept lexically. With /link pointing to /data, /link/new becomes /data/new if "new" is
    // missing there.
    fs::path canonical = fs::weakly_canonical(root, ec);
    if (ec)
        return Result::failure(
            sys_err(ec.value(), fmt::format("resolve_confined_path: cannot canonicalize root '{}'", root.native())));
    return canonical;
}

// Follows the links of `pending` component by component; see resolve_confined_path.
Result::Result<fs::path> follow_links(fs::path pending) {
    // Holds the path of each link already followed; together with the counter it guarantees that
    // the walk ends.
    std::set<fs::path> followed;
    int links_followed = 0;
    bool restart = true;
    while (restart) {
        restart = false;
        // Each pass starts again from the first component, since a spliced-in target can bring
        // links of its own at any depth.
        fs::path current;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (*it == ".") continue;
            if (*it == "..") {
                current = current.parent_path();
                continue;
            }
            current /= *it;
            const FileMetadata meta = ZARN_TRY(stat_lstat(current));
            // Below a missing component there can be no links to follow, so the remainder is
            // appended lexically. This is what lets a path that is still to be created be
            // resolved.
            if (!meta.exists) return join_remaining(current, std::next(it), pending.end()).lexically_normal();
            if (!meta.is_symlink) continue;
            // Two separate stops: the 41st link, or a link path met a second time. Both report
            // ELOOP and name the link where the walk stopped.
            if (++links_followed > kMaxLinksFollowed || !followed.insert(current).second) {
                return Result::failure(symlink_loop_error(current));
            }
            const fs::path target(meta.symlink_target);
            // An absolute target replaces everything before it; a relative one counts from the
            // directory holding the link. For /r/a/l/f with l pointing to ../b, `next` is
            // /r/a/../b, and after joining "f" and normalising the walk restarts on /r/b/f.
            fs::path next = target.has_root_directory() ? target : current.parent_path() / target;
            pending = join_remaining(std::move(next), std::next(it), pending.end()).lexically_normal();
            restart = true;
            break;
        }
    }
    // Reached only when a whole pass met no link and no missing component, so `pending` is already
    // the resolved path.
    return pending;
}

}  // namespace

// Purely lexical and never touches the disk, so links must be resolved beforehand, as
// resolve_confined_path does. A root counts as being within itself.
bool path_is_within(const fs::path& root, const fs::path& candidate) {
    const fs::path normal_root = root.lexically_normal();
    const fs::path normal_candidate = candidate.lexically_normal();
    auto c = normal_candidate.begin();
    for (const fs::path& component : normal_root) {
        // A root written "/a/" ends in an empty component, which has no name to compare. It is
        // stepped over, so "/a/" accepts both "/a" and "/a/b".
        if (component.empty() || component == ".") {
            if (c != normal_candidate.end()) ++c;
            continue;
        }
        // Whole components are compared, not characters: root "/a" accepts "/a/b" but refuses
        // "/ab". A candidate that ends before the root does is refused too.
        if (c == normal_candidate.end() || *c != component) return false;
        ++c;
    }
    return true;
}

Result::Result<FileMetadata> stat_lstat(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error_number = errno;
        // Absence is an answer, not a failure: callers test `exists`. ENOTDIR belongs here because
        // a path below a regular file cannot exist either.
        if (error_number == ENOENT || error_number == ENOTDIR) return FileMetadata{};
        return Result::failure(sys_err(error_number, fmt::format("stat_lstat: lstat failed for '{}'", path.native())));
    }
    FileMetadata meta;
    meta.exists = true;
    meta.is_regular = S_ISREG(st.st_mode);
    meta.is_directory = S_ISDIR(st.st_mode);
    meta.is_symlink = S_ISLNK(st.st_mode);
    meta.dev = st.st_dev;
    meta.ino = st.st_ino;
    meta.size = st.st_size;
    meta.nlink = st.st_nlink;
    // Keeps the permission, set-id and sticky bits and drops the file type, which the flags above
    // already hold: 0100644 becomes 0644.
    meta.mode = st.st_mode & 07777;
    meta.mtime_sec = st.st_mtim.tv_sec;
    meta.mtime_nsec = st.st_mtim.tv_nsec;
    if (meta.is_symlink) {
        // A link that cannot be read fails the whole call. One whose target never fitted the
        // buffer still succeeds, with `is_symlink` set and the target empty.
        auto target = ZARN_TRY(read_link_target(path, meta.size));
        if (target) meta.symlink_target = std::move(*target);
    }
    return meta;
}

namespace {

FileKind kind_of_mode(mode_t mode) noexcept {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
    return FileKind::Unknown;
}

// Takes O_NONBLOCK off a descriptor opened with it so as not to wait on a FIFO, once it is known to be
// a regular file: one reads and writes the same without the flag, and is then like any other.
void stop_not_blocking(int fd) noexcept {
    // F_SETFL replaces the status flags as a set, so they are read first and only one bit is
    // cleared; O_APPEND from the caller survives. If the flags cannot be read, the descriptor is
    // left as it is.
    if (const int status_flags = ::fcntl(fd, F_GETFL); status_flags >= 0) {
        (void)::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    }
}

// open_regular_file_at, with `status` of the file opened and `operation` naming the caller in messages.
Result::Result<OpenedFile> open_regular(int directory, const fs::path& path, int flags, mode_t mode,
                                        std::string_view operation, struct stat& status) {
    // O_NOFOLLOW refuses a link only in the last component; links in the directories before it are
    // still followed. O_NONBLOCK keeps the open from hanging on a FIFO that has no peer.
    System::OwnedFd fd(::openat(directory, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        // Saved before the fstatat below, which may set errno itself; the error reported must be
        // the one from the open.
        const int error_number = errno;
        // A missing file is a successful result without a descriptor, so callers must look at
        // `kind` before using `fd`.
        if (error_number == ENOENT || error_number == ENOTDIR) return OpenedFile{};
        // A link (ELOOP), a socket (ENXIO), a directory opened to write (EISDIR): what stands there says
        // which, unless it is a regular file that could not be opened.
        if (::fstatat(directory, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
            return OpenedFile{.fd = {}, .kind = kind_of_mode(status.st_mode)};
        }
        return Result::failure(sys_err(error_number, fmt::format("{}: cannot open '{}'", operation, path.native())));
    }
    // The type is taken from the open descriptor and not from the path, so it describes the very
    // file that was opened even if the name has since been given to another.
    if (::fstat(fd.get(), &status) != 0) {
        const int error_number = errno;
        return Result::failure(
            sys_err(error_number, fmt::format("{}: fstat failed on '{}'", operation, path.native())));
    }
    // A FIFO, device or directory may well open for reading. Its descriptor is closed on return
    // and only the kind is reported.
    if (!S_ISREG(status.st_mode)) return OpenedFile{.fd = {}, .kind = kind_of_mode(status.st_mode)};
    stop_not_blocking(fd.get());
    return OpenedFile{.fd = std::move(fd), .kind = FileKind::Regular};
}

}  // namespace

std::string_view describe_kind(FileKind kind) noexcept {
    switch (kind) {
        case FileKind::Missing: return "nothing";
        case FileKind::Regular: return "a regular file";
        case FileKind::Directory: return "a directory";
        case FileKind::SymbolicLink: return "a symbolic link";
        case FileKind::Fifo: return "a FIFO";
        case FileKind::Socket: return "a socket";
        case FileKind::Device: return "a device";
        // Breaks out instead of returning, so that the fallback below also serves a value outside
        // the enumeration.
        case FileKind::Unknown: break;
    }
    return "a file of unknown type";
}

FileKind file_kind(const fs::path& path) noexcept {
    struct stat status {};
    // Looks at the entry itself, so a link is reported as a link even when its target is missing.
    if (::lstat(path.c_str(), &status) == 0) return kind_of_mode(status.st_mode);
    // Unlike stat_lstat this cannot report an error: a failure such as denied access to a parent
    // directory comes out as Unknown, which callers must not read as absence.
    return errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Unknown;
}

Result::Result<OpenedFile> open_regular_file_at(int directory, const fs::path& path, int flags, std::uint32_t mode) {
    struct stat status {};
    // `status` is filled only because open_regular requires it. The copy code below calls
    // open_regular directly, since it also needs the source's mode.
    return open_regular(directory, path, flags, static_cast<mode_t>(mode), "open_regular_file", status);
}

Result::Result<OpenedFile> open_regular_file(const fs::path& path, int flags) {
    // AT_FDCWD makes a relative path count from the process's current directory.
    return open_regular_file_at(AT_FDCWD, path, flags);
}

Result::Result<fs::path> resolve_confined_path(const fs::path& root, const fs::path& path,
                                               const std::vector<fs::path>& extra_roots) {
    const fs::path canonical = ZARN_TRY(canonical_root(root));
    std::vector<fs::path> allowed{canonical};
    for (const fs::path& extra : extra_roots) {
        // An extra root that cannot be made canonical is dropped and merely allows nothing, while
        // a failure of the main root above ends the call.
        if (auto extra_canonical = canonical_root(extra)) allowed.push_back(std::move(*extra_canonical));
    }

    // An absolute path is taken as it stands and not placed below the root; it passes only if it
    // ends up inside an allowed root. With root /srv/p, the path "../q" starts as /srv/q and is
    // refused unless an extra root covers it.
    const fs::path start = (path.has_root_directory() ? path : canonical / path).lexically_normal();
    const fs::path resolved = ZARN_TRY(follow_links(start));
    for (const fs::path& allowed_root : allowed) {
        // Tested on the resolved path, because a link below the root may lead out of it. The order
        // of the roots does not matter: one match is enough.
        if (path_is_within(allowed_root, resolved)) return resolved;
    }
    return Result::failure(
        System::make_system_error(SystemErrorCode::PermissionDenied,
                                  fmt::format("resolve_confined_path: '{}' escapes declared roots (root='{}')",
                                              path.string(), canonical.native()),
                                  EACCES));
}

Result::Result<fs::path> current_executable_path() {
    std::error_code ec;
    // The kernel's link names the running program itself, so the answer does not depend on
    // argv[0], PATH or the current directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::IoError,
            fmt::format("current_executable_path: cannot resolve /proc/self/exe: {}", ec.message()), ec.value()));
    }
    if (exe.empty()) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::IoError, "current_executable_path: cannot resolve /proc/self/exe: empty path"));
    }
    return exe;
}

namespace {

// One set per thread: hooks installed by a test on its own thread are not seen by flushes that run
// on another.
thread_local detail::testing::PlatformFaults t_faults;

using SyncHook = std::function<std::optional<int>(const fs::path&)>;

// A flush of an open descriptor, which gives 0 or the errno of its failure, and the call's name.
struct Flush {
    int (*call)(int descriptor);
    std::string_view name;
};

constexpr Flush kFsync{FileSystem::detail::fsync_eintr, "fsync"};
// Covers the whole file system that holds the descriptor, not just the one file. The lambda turns
// the -1 and errno convention into the 0-or-errno result that Flush expects.
constexpr Flush kSyncfs{[](int descriptor) { return ::syncfs(descriptor) == 0 ? 0 : errno; }, "syncfs"};

// What the test seam's hook answered for a flush: 0 counts it as done without touching the disk, an
// errno fails it.
Result::Result<void> injected_flush(int injected, const fs::path& path, std::string_view operation, Flush flush) {
    if (injected == 0) return {};
    return Result::failure(
        sys_err(injected, fmt::format("{}: {} failed for '{}' (injected)", operation, flush.name, path.native())));
}

// Flushes the file open as `descriptor`, which `path` names, with `flush`; `operation` names the caller
// in messages. The test seam's `hook` may stand in for the flush (see injected_flush).
// `tolerate_unsupported`: a file system that cannot flush this kind of file (EINVAL, EROFS) counts as
// flushed.
Result::Result<void> flush_open(int descriptor, const fs::path& path, std::string_view operation, const SyncHook& hook,
                                bool tolerate_unsupported, Flush flush = kFsync) {
    // Without a hook, or with a hook that answers nothing, the real flush runs; any answer, 0
    // included, replaces it.
    if (auto injected = hook ? hook(path) : std::nullopt) return injected_flush(*injected, path, operation, flush);
    const int error_number = flush.call(descriptor);
    const bool unsupported = error_number == EINVAL || error_number == EROFS;
    // Only EINVAL and EROFS can be tolerated. EIO and the like still fail a directory flush, since
    // they mean the data may not have reached the disk.
    if (error_number != 0 && !(tolerate_unsupported && unsupported)) {
        return Result::failure(
            sys_err(error_number, fmt::format("{}: {} failed for '{}'", operation, flush.name, path.native())));
    }
    return {};
}

// Opens `path` with `open_flags` and flushes it as flush_open does; the hook is asked before the open.
Result::Result<void> flush_path(const fs::path& path, int open_flags, std::string_view operation, const SyncHook& hook,
                                bool tolerate_unsupported, Flush flush = kFsync) {
    // Asking before the open lets a test inject a result for a path that does not exist.
    if (auto injected = hook ? hook(path) : std::nullopt) return injected_flush(*injected, path, operation, flush);
    System::OwnedFd fd(::open(path.c_str(), open_flags));
    if (!fd) {
        const int error_number = errno;
        return Result::failure(
            sys_err(error_number, fmt::format("{}: open failed for '{}'", operation, path.native())));
    }
    // An empty hook is passed on because the real one has already been asked above; handing it
    // over again would call it twice for one flush.
    ZARN_TRY(flush_open(fd.get(), path, operation, {}, tolerate_unsupported, flush));
    // A failing close cannot undo the sync that already succeeded or failed.
    (void)fd.close();
    return {};
}

}  // namespace

Result::Result<void> fsync_directory(const fs::path& directory) {
    // O_DIRECTORY makes the open fail for anything that is not a directory. Unsupported flushes
    // are tolerated, as some file systems cannot sync a directory.
    return flush_path(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, "fsync_directory", t_faults.directory_sync, true);
}

Result::Result<void> fsync_file(const fs::path& path) {
    // A link as last component fails the open instead of having its target flushed. Nothing is
    // tolerated here, so success means that fsync itself reported success.
    return flush_path(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, "fsync_file", t_faults.file_sync, false);
}

Result::Result<void> sync_file_system(const fs::path& path) {
    // The path serves only to pick the file system, so a read-only open of a file or directory on
    // it is enough, and a link is followed to the file system of its target.
    return flush_path(path, O_RDONLY | O_CLOEXEC, "sync_file_system", t_faults.file_system_sync, false, kSyncfs);
}

Result::Result<void> fsync_directory(int descriptor, const fs::path& directory) {
    // For a caller that already holds the directory open: the path is used for the hook and the
    // messages alone, and the descriptor stays open and remains the caller's.
    return flush_open(descriptor, directory, "fsync_directory", t_faults.directory_sync, true);
}

Result::Result<void> sync_file_system(int descriptor, const fs::path& path) {
    return flush_open(descriptor, path, "sync_file_system", t_faults.file_system_sync, false, kSyncfs);
}

namespace {

constexpr std::size_t kCopyBufferBytes = 65536;
constexpr std::string_view kCopyOp = "FileSystem::reflink_copy_file";

// fsync for the durable copy; the test seam may stand in for the system call.
int copy_fsync(int descriptor, detail::testing::CopySync step) {
    if (const auto& hook = t_faults.copy_sync) {
        // `step` tells the hook whether the temporary file or its parent directory is being
        // flushed, so a test can fail either side of the rename on its own.
        if (auto injected = hook(step)) return *injected;
    }
    return FileSystem::detail::fsync_eintr(descriptor);
}

// Creates `directory` and its missing ancestors; gives the errno on failure.
std::error_code create_parents(const fs::path& directory) {
    std::error_code ec;
    // A directory that already exists is not an error, so callers need no check of their own.
    fs::create_directories(directory, ec);
    return ec;
}

// The name is relative to the parent directory's descriptor, not a full path.
struct CreatedTemp {
    std::string name;
    System::OwnedFd fd;
};

// The temporary sibling of an isolated copy; closed, then unlinked on destruction unless it was
// renamed into place.
class CopyTemp {
  public:
    CopyTemp(int parent_fd, CreatedTemp created)
        : entry_(parent_fd, std::move(created.name)), fd_(std::move(created.fd)) {}

    [[nodiscard]] System::OwnedFd& fd() noexcept { return fd_; }
    [[nodiscard]] const std::string& name() const noexcept { return entry_.name(); }
    // Must be called once the rename has succeeded: the temporary name is then gone, and the
    // destructor has nothing left to remove.
    void mark_renamed() noexcept { entry_.mark_renamed(); }

  private:
    FileSystem::detail::TemporaryEntry entry_;
    System::OwnedFd fd_;  // declared last, so it closes before the entry is unlinked
};

Result::Result<CreatedTemp> create_copy_temp(int parent_fd, const fs::path& parent, const std::string& file_name,
                                             mode_t creation_mode) {
    System::OwnedFd temp_fd;
    auto name = FileSystem::detail::create_under_unique_name(
        file_name, FileSystem::detail::kCopyTempTag, [&](const std::string& candidate) {
            // O_EXCL makes a name that is already taken fail with EEXIST instead of opening
            // somebody else's file. Opened for reading as well as writing, because a cloned copy
            // is read back for its digest.
            const int fd = ::openat(parent_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    creation_mode);
            if (fd < 0) return errno;
            temp_fd = System::OwnedFd(fd);
            return 0;
        });
    if (name) return CreatedTemp{std::move(*name), std::move(temp_fd)};
    // EEXIST reaches this point only after the name generator has given up, so it is reported
    // apart from real failures such as a full disk or denied access.
    if (name.error() == EEXIST) {
        return Result::failure(System::make_system_error(SystemErrorCode::AlreadyExists,
                                                         fmt::format("{}: exhausted temp names", kCopyOp), EEXIST));
    }
    return Result::failure(sys_err(name.error(), fmt::format("{}: create temp in '{}'", kCopyOp, parent.native())));
}

// Clone errors after which a byte copy can still succeed: no reflink support here or across these files.
bool clone_unsupported(int error_number) {
    // Errors outside this list, such as EIO or ENOSPC, end the copy: repeating the work byte by
    // byte would hide the real cause or run into it again.
    switch (error_number) {
        case EBADF:
        case EXDEV:
        case EINVAL:
        case ENOTTY:
        case ETXTBSY:
        case ENOSYS:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

// FICLONE: gives 0 when cloned, or the errno.
int clone_file(int source_fd, int temp_fd) {
    // The call is made on the destination and takes the source as its argument. An interrupted
    // clone is simply tried again.
    while (::ioctl(temp_fd, FICLONE, source_fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Copies what is left of `source_fd` to `temp_fd`, handing each chunk to `hasher` when given.
Result::Result<void> copy_bytes(int source_fd, int temp_fd, const fs::path& source, const fs::path& destination,
                                Crypto::Hasher* hasher) {
    std::vector<char> buffer(kCopyBufferBytes, '\0');
    while (true) {
        // Reads from the current offset, which is still 0 after a failed clone, so the fallback
        // copies the whole source. A short read is normal; only 0 means the end.
        const ssize_t got = ::read(source_fd, buffer.data(), buffer.size());
        if (got < 0) {
            const int error_number = errno;
            if (error_number == EINTR) continue;
            return Result::failure(
                sys_err(error_number, fmt::format("{}: read failed on '{}'", kCopyOp, source.native())));
        }
        if (got == 0) return {};
        const auto chunk = std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(got)));
        // The digest takes the same buffer that is written next, so it describes the bytes of the
        // copy even if the source changes meanwhile.
        if (hasher != nullptr) ZARN_TRY(hasher->update(chunk));
        if (const int error_number = FileSystem::detail::write_all_eintr(temp_fd, chunk); error_number != 0) {
            return Result::failure(
                sys_err(error_number, fmt::format("{}: write failed for '{}'", kCopyOp, destination.native())));
        }
    }
}

// Hashes the whole file open as `fd` from its start; a read that fails gives `cannot_read()` as its message.
template <class Message>
Result::Result<void> hash_from_start(int fd, Crypto::Hasher& hasher, const Message& cannot_read) {
    std::vector<char> buffer(kCopyBufferBytes, '\0');
    for (off_t offset = 0;;) {
        // pread leaves the descriptor's offset alone, so a caller of file_holds_sha256 can go on
        // reading where it was.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            const int error_number = errno;
            if (error_number == EINTR) continue;
            return Result::failure(sys_err(error_number, cannot_read()));
        }
        if (got == 0) return {};
        ZARN_TRY(hasher.update(std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(got)))));
        // Advances by what was actually read and not by the buffer size, so a short read skips
        // nothing.
        offset += got;
    }
}

// Whether what `hasher` took is `sha256` (lowercase hex).
Result::Result<bool> holds_sha256(Crypto::Hasher& hasher, std::string_view sha256) {
    const std::vector<std::byte> digest = ZARN_TRY(hasher.finalize());
    // The digest is 32 bytes and becomes 64 hex digits before the comparison. A mismatch is a
    // plain false; only a hashing failure is an error.
    return Util::digest_equal(Encoding::Hex::encode(std::span<const std::byte>(digest)), sha256);
}

// The source of a copy, open for reading, without waiting on a FIFO or a device. A content-named copy
// (`own_file_only`) takes only a regular file itself: none when anything else stands there. Any other
// copy follows a link, and refuses what is not a regular file.
Result::Result<std::optional<System::OwnedFd>> open_copy_source(const fs::path& source, struct stat& st,
                                                                bool own_file_only) {
    if (own_file_only) {
        OpenedFile opened = ZARN_TRY(open_regular(AT_FDCWD, source, O_RDONLY, 0, kCopyOp, st));
        if (opened.kind == FileKind::Regular) return std::optional<System::OwnedFd>(std::move(opened.fd));
        // A link, directory or FIFO under a content name is answered with nothing, which
        // copy_into_place reports as not placed. A missing source is still an error, with ENOENT.
        if (opened.kind != FileKind::Missing) return std::nullopt;
        return Result::failure(sys_err(ENOENT, fmt::format("{}: cannot open '{}'", kCopyOp, source.native())));
    }
    // O_NOFOLLOW is left out on purpose, as a general copy takes the file behind a link. The type
    // is therefore checked after the open, on what the link led to.
    System::OwnedFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error_number = errno;
        return Result::failure(sys_err(error_number, fmt::format("{}: cannot open '{}'", kCopyOp, source.native())));
    }
    if (::fstat(fd.get(), &st) != 0) {
        const int error_number = errno;
        return Result::failure(
            sys_err(error_number, fmt::format("{}: fstat failed on '{}'", kCopyOp, source.native())));
    }
    if (!S_ISREG(st.st_mode)) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::InvalidArgument, fmt::format("{}: '{}' is not a regular file", kCopyOp, source.native())));
    }
    stop_not_blocking(fd.get());
    return std::optional<System::OwnedFd>(std::move(fd));
}

}  // namespace

Result::Result<void> set_canonical_mtime(const fs::path& path, std::int64_t seconds) {
    // The same whole second is given for both timestamps with zero nanoseconds, so no trace of the
    // moment of writing remains in either.
    return FileSystem::set_timestamps_nofollow(path, seconds, 0, seconds, 0);
}

namespace detail::testing {

// The constructor puts the previous faults aside and the destructor brings them back, so guards
// nest. They must end in reverse order and on the thread that created them.
PlatformFaultGuard::PlatformFaultGuard(PlatformFaults faults) : previous_(std::exchange(t_faults, std::move(faults))) {}

PlatformFaultGuard::~PlatformFaultGuard() { t_faults = std::move(previous_); }

}  // namespace detail::testing

namespace {

// replace_file's options for an atomic write of `path`, with the test seam's faults.
FileSystem::ReplaceOptions replace_options(const fs::path& path, bool durable, std::uint32_t mode) {
    FileSystem::ReplaceOptions options;
    options.durability = durable ? FileSystem::ReplaceDurability::Durable : FileSystem::ReplaceDurability::None;
    options.mode = mode;
    if (const auto& hook = t_faults.replace_phase) {
        // The hook is captured by reference and stays valid because the options are used up by the
        // replace call on this same thread. The path is copied into the closure.
        options.fault_hook = [&hook, path](FileSystem::ReplacePhase phase) { return hook(path, phase); };
    }
    return options;
}

}  // namespace

Result::Result<void> atomic_write_bytes(const fs::path& path, std::span<const std::byte> bytes, bool durable,
                                        std::uint32_t mode) {
    // A bare file name such as "a.txt" has no parent path and goes to the current directory, where
    // there is nothing to create.
    if (path.has_parent_path()) {
        if (const std::error_code ec = create_parents(path.parent_path())) {
            return Result::failure(sys_err(
                ec.value(), fmt::format("atomic_write_bytes: create_directories failed for '{}'", path.native())));
        }
    }
    auto replaced = FileSystem::replace_file(path, bytes, replace_options(path, durable, mode));
    // replace_file wraps its error in a larger record; only the inner error fits this function's
    // result, and the rest is dropped.
    if (!replaced) return Result::failure(std::move(replaced.error().error));
    return {};
}

Result::Result<void> atomic_write_file(const fs::path& path, std::string_view text, bool durable, std::uint32_t mode) {
    return atomic_write_bytes(path, std::as_bytes(std::span(text.data(), text.size())), durable, mode);
}

Result::Result<void> atomic_write_file_at(int directory_fd, const fs::path& path, std::string_view text, bool durable,
                                          std::uint32_t mode) {
    // Unlike atomic_write_bytes this creates no parent directories, so they must already exist.
    auto replaced = FileSystem::replace_file_at(directory_fd, path, std::as_bytes(std::span(text.data(), text.size())),
                                                replace_options(path, durable, mode));
    if (!replaced) return Result::failure(std::move(replaced.error().error));
    return {};
}

Result::Result<void> atomic_swap_symlink(const fs::path& link, const fs::path& target) {
    // A link given as a bare name yields ".", so the directory creation below always has a path to
    // work on.
    const fs::path parent = FileSystem::detail::parent_or_dot(link);
    if (const std::error_code ec = create_parents(parent)) {
        return Result::failure(sys_err(
            ec.value(), fmt::format("atomic_swap_symlink: create_directories failed for '{}'", parent.native())));
    }
    // There is no choice of durability here: the swap is always requested as durable.
    return FileSystem::atomic_symlink_swap(link, target, FileSystem::ReplaceDurability::Durable);
}

namespace {

// What copy_into_place did.
struct Copied {
    bool cloned = false;
    bool placed = true;  // false: the copy did not hold the digest it had to, and went
};

// copy_isolated, and when `sha256` is given, copy_isolated_if_sha256.
Result::Result<Copied> copy_into_place(const fs::path& source, const fs::path& destination,
                                       std::optional<std::uint32_t> mode, bool durable,
                                       std::optional<std::string_view> sha256) {
    if (destination.has_parent_path()) {
        if (const std::error_code ec = create_parents(destination.parent_path())) {
            return Result::failure(
                sys_err(ec.value(), fmt::format("copy_isolated: cannot create parent dir for '{}': {}",
                                                destination.native(), ec.message())));
        }
    }
    if (source.empty() || destination.empty() || !destination.has_filename()) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::InvalidArgument, fmt::format("{}: invalid source or destination path", kCopyOp)));
    }
    const std::string file_name = destination.filename().native();
    // A path such as "a/." does have a filename by the library's rules, so the check above lets it
    // through; renaming a file onto "." or ".." could not work.
    if (file_name == "." || file_name == "..") {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         fmt::format("{}: invalid destination filename", kCopyOp)));
    }

    struct stat source_stat {};
    // The source is opened before any temporary file exists, so a missing or unsuitable one leaves
    // no debris beside the destination. Giving a digest also selects the strict opening that
    // refuses links.
    const std::optional<System::OwnedFd> source_fd =
        ZARN_TRY(open_copy_source(source, source_stat, sha256.has_value()));
    if (!source_fd) return Copied{.cloned = false, .placed = false};
    const fs::path parent = FileSystem::detail::parent_or_dot(destination);
    // The temporary file, the rename and the final flush all go through this one descriptor, so
    // they act on the same directory even if its path is renamed in between. Declared before
    // `temp`, it is still open when the temporary entry is unlinked.
    const System::OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) {
        const int error_number = errno;
        return Result::failure(
            sys_err(error_number, fmt::format("{}: cannot open parent '{}'", kCopyOp, parent.native())));
    }

    // A given mode is applied after the copy; without one the source's permission bits are kept.
    const mode_t creation_mode = mode ? 0644 : (source_stat.st_mode & 0777);
    // Without a mode a source of 0100755 gives 0755 here. Under umask 077 the file is created as
    // 0700, and the fchmod below restores 0755.
    const mode_t final_mode = mode ? static_cast<mode_t>(*mode) : creation_mode;
    // From here until mark_renamed, each early return closes and unlinks the temporary file, so a
    // failed copy leaves the destination as it was. A creation mode without write permission does
    // no harm: it limits later opens, not this descriptor.
    CopyTemp temp(parent_fd.get(), ZARN_TRY(create_copy_temp(parent_fd.get(), parent, file_name, creation_mode)));

    std::optional<Crypto::Hasher> hasher;
    if (sha256) hasher = ZARN_TRY(Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256));
    // Null when no digest was asked for, which also tells the copy loop to skip hashing.
    Crypto::Hasher* const hashing = hasher ? &*hasher : nullptr;
    // Cloning is tried first because it shares the data blocks instead of moving bytes through
    // this process.
    const int clone_error = clone_file(source_fd->get(), temp.fd().get());
    const bool cloned = clone_error == 0;
    if (!cloned) {
        if (!clone_unsupported(clone_error)) {
            return Result::failure(
                sys_err(clone_error, fmt::format("{}: FICLONE failed for '{}'", kCopyOp, destination.native())));
        }
        ZARN_TRY(copy_bytes(source_fd->get(), temp.fd().get(), source, destination, hashing));
    } else if (hashing != nullptr) {
        // A clone passes no bytes through the program, so the digest is computed from the finished
        // copy and not from the source, which might have changed since.
        ZARN_TRY(hash_from_start(temp.fd().get(), *hashing, [&] {
            return fmt::format("{}: cannot read back the copy for '{}'", kCopyOp, destination.native());
        }));
    }
    // Before any flush: a copy that is not what its name says costs no write to the disk.
    if (hashing != nullptr && !ZARN_TRY(holds_sha256(*hashing, *sha256)))
        return Copied{.cloned = cloned, .placed = false};
    // fchmod escapes the umask. A durable copy gets its final mode here, so that the metadata
    // synced below is already what stays.
    if (durable) {
        (void)::fchmod(temp.fd().get(), final_mode);  // best effort, as the umask-free mode always is
        // The contents are flushed before the rename, so that after a crash the destination name
        // cannot lead to a file whose data never arrived. A failure here leaves the old
        // destination in place.
        if (const int error_number = copy_fsync(temp.fd().get(), detail::testing::CopySync::Temp); error_number != 0) {
            return Result::failure(System::make_system_error(
                SystemErrorCode::SyncFailed,
                fmt::format("{}: stage fsync failed for '{}'", kCopyOp, destination.native()), error_number));
        }
    } else if (!mode) {
        (void)::fchmod(temp.fd().get(), creation_mode);  // best effort: a failure leaves the umask's mode
    }
    // The close is checked, since some file systems report a delayed write error only then; the
    // old destination has not been replaced yet.
    ZARN_TRY(temp.fd().close());

    // Both names lie in the same directory, so the rename replaces an existing destination in one
    // step: a reader sees the old file or the whole new one.
    if (::renameat(parent_fd.get(), temp.name().c_str(), parent_fd.get(), file_name.c_str()) != 0) {
        const int error_number = errno;
        return Result::failure(
            sys_err(error_number, fmt::format("{}: rename failed for '{}'", kCopyOp, destination.native())));
    }
    // Done before the parent flush, because that can still return an error and by then the
    // temporary name no longer exists.
    temp.mark_renamed();

    if (durable) {
        // The rename is a change to the directory, so it needs a flush of its own. The separate
        // error code tells the caller that the new file is already in place and only its survival
        // of a crash is uncertain.
        if (const int error_number = copy_fsync(parent_fd.get(), detail::testing::CopySync::Parent);
            error_number != 0) {
            return Result::failure(System::make_system_error(
                SystemErrorCode::DurabilityUnknown,
                fmt::format("{}: parent dir fsync failed after rename for '{}'", kCopyOp, destination.native()),
                error_number));
        }
    } else if (mode) {
        (void)::fchmodat(parent_fd.get(), file_name.c_str(), *mode, 0);  // best effort: the copy is whole either way
    }
    return Copied{.cloned = cloned, .placed = true};
}

}  // namespace

Result::Result<bool> copy_isolated(const fs::path& source, const fs::path& destination,
                                   std::optional<std::uint32_t> mode, bool durable) {
    // The boolean says how the copy was made, not whether it succeeded: false means the bytes were
    // copied one by one. `placed` need not be looked at, as it can be false only when a digest is
    // given.
    return ZARN_TRY(copy_into_place(source, destination, mode, durable, std::nullopt)).cloned;
}

Result::Result<bool> copy_isolated_if_sha256(const fs::path& source, const fs::path& destination,
                                             std::string_view sha256, std::optional<std::uint32_t> mode, bool durable) {
    // False means that the source was not a regular file or its contents did not match; the
    // destination is then untouched. Failures to read or write come back as errors instead.
    return ZARN_TRY(copy_into_place(source, destination, mode, durable, sha256)).placed;
}

Result::Result<bool> file_holds_sha256(int fd, const fs::path& path, std::string_view sha256) {
    Crypto::Hasher hasher = ZARN_TRY(Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256));
    // Hashing starts at offset 0 wherever the descriptor stands. `path` serves the message alone
    // and is never opened.
    ZARN_TRY(
        hash_from_start(fd, hasher, [&] { return fmt::format("file_holds_sha256: cannot read '{}'", path.native()); }));
    return holds_sha256(hasher, sha256);
}

// Keeps the system lock and its mode together behind a pointer, so the lock lasts as long as this
// object and moves with it.
struct FileLock::Impl {
    FileSystem::FileLock held;
    LockMode mode;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;
FileLock::~FileLock() = default;

// A moved-from lock has no Impl and answers Shared, so the mode cannot be used to test whether a
// lock is held.
LockMode FileLock::mode() const noexcept { return impl_ ? impl_->mode : LockMode::Shared; }

Result::Result<FileLock> FileLock::acquire(const fs::path& path, LockMode mode, bool nonblocking) {
    if (path.has_parent_path()) {
        if (const std::error_code ec = create_parents(path.parent_path())) {
            return Result::failure(sys_err(
                ec.value(), fmt::format("FileLock: failed creating parent for '{}': {}", path.native(), ec.message())));
        }
    }
    // Anything other than Exclusive is treated as Shared, and that reduced value is what mode()
    // later reports.
    const LockMode effective = mode == LockMode::Exclusive ? LockMode::Exclusive : LockMode::Shared;
    const auto system_mode =
        effective == LockMode::Exclusive ? FileSystem::LockMode::Exclusive : FileSystem::LockMode::Shared;
    auto held = ZARN_TRY(FileSystem::FileLock::acquire(path, system_mode, nonblocking));
    // An empty result is the ordinary sign of a lock held elsewhere, but only when the caller
    // asked not to wait. A waiting call should end with a lock or an error, so an empty result
    // there is reported as Internal.
    if (!held) {
        if (nonblocking) {
            return Result::failure(System::make_system_error(
                SystemErrorCode::Busy, fmt::format("FileLock: '{}' is already locked", path.native()), EAGAIN));
        }
        return Result::failure(System::make_system_error(SystemErrorCode::Internal,
                                                         "FileSystem::FileLock::lock: unexpected empty result"));
    }
    return FileLock(std::make_unique<Impl>(Impl{std::move(*held), effective}));
}

}  // namespace Zarn::Build::Platform
