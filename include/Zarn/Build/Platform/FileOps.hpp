// The build layer's file-system services: path confinement, stat records, atomic writes and isolated copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Platform {

// The stat record of one path, taken without following a final symbolic link.
// A missing path gives `exists` false and every other field zero or empty.
struct FileMetadata {
    bool exists = false;
    bool is_regular = false;
    bool is_directory = false;
    bool is_symlink = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;  // for a symbolic link: the length of its target
    std::uint64_t nlink = 0;
    std::uint32_t mode = 0;  // permission bits with set-user-id, set-group-id and sticky; no type bits
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::string symlink_target;  // exactly as stored; only for symbolic links
};

// What stands at a path, a final symbolic link not followed.
enum class FileKind : std::uint8_t {
    Missing,
    Regular,
    Directory,
    SymbolicLink,
    Fifo,
    Socket,
    Device,
    Unknown,
};

// The kind as messages name it: "a regular file", "a directory", "a symbolic link", "a FIFO", "a socket",
// "a device", "nothing" (Missing) or "a file of unknown type".
[[nodiscard]] std::string_view describe_kind(FileKind kind) noexcept;

// What stands at `path`, taken by lstat: Missing when nothing does (ENOENT, ENOTDIR), Unknown when lstat
// fails otherwise.
[[nodiscard]] FileKind file_kind(const std::filesystem::path& path) noexcept;

// A file opened by open_regular_file: the descriptor is open only when `kind` is Regular.
struct OpenedFile {
    System::OwnedFd fd;
    FileKind kind = FileKind::Missing;
};

// Opens `path` with `flags` only when it names a regular file itself. O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added, so that a symbolic link is never followed and a FIFO or a device never waited on;
// the kind is read from the open file, and O_NONBLOCK taken off again once it is a regular one. Whatever
// else stands there (a missing path too, ENOENT or ENOTDIR) is no failure but its kind, with no
// descriptor. With O_CREAT a missing file is created with `mode` less the umask. Other failures (EACCES,
// EIO) name the path. The `_at` form opens `path` relative to the directory open as `directory`
// (AT_FDCWD: the working directory).
[[nodiscard]] Result::Result<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags);
[[nodiscard]] Result::Result<OpenedFile> open_regular_file_at(int directory, const std::filesystem::path& path,
                                                              int flags, std::uint32_t mode = 0);

// Whether the bytes of the file open as `fd`, read from its start, hash to `sha256` (lowercase hex);
// `path` names it in messages. A read that fails is an error.
[[nodiscard]] Result::Result<bool> file_holds_sha256(int fd, const std::filesystem::path& path,
                                                     std::string_view sha256);

// Lexical containment: whether `candidate` lies inside `root` after both are normalised. Never touches
// the file system, so links play no part; the empty root and "." contain every path, and a relative
// path is never within an absolute root (nor the reverse).
[[nodiscard]] bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// lstat of `path`. ENOENT and ENOTDIR are no error but a record with `exists` false.
[[nodiscard]] Result::Result<FileMetadata> stat_lstat(const std::filesystem::path& path);

// Resolves `path` (relative paths count from `root`) by following its symbolic links one component at a
// time, and returns the lexically normal result when it lies inside `root` or one of `extra_roots`
// (each made weakly canonical; extra roots that cannot be are ignored). Components from the first
// missing one on are kept as written. Fails with PermissionDenied (EACCES) when the result escapes every
// root, and with InvalidArgument (ELOOP) after more than 40 links or a link met twice. An empty root is
// refused: it would otherwise canonicalise to nothing and contain every path.
// Containment is checked on the final path only; nothing guards against concurrent changes.
[[nodiscard]] Result::Result<std::filesystem::path> resolve_confined_path(
    const std::filesystem::path& root, const std::filesystem::path& path,
    const std::vector<std::filesystem::path>& extra_roots = {});

// The file of the running program, read from "/proc/self/exe".
[[nodiscard]] Result::Result<std::filesystem::path> current_executable_path();

// fsync of a directory; file systems that cannot sync directories (EINVAL, EROFS) count as success.
[[nodiscard]] Result::Result<void> fsync_directory(const std::filesystem::path& directory);

// fsync of the file `path` names itself: a final symbolic link is not followed (fails with ELOOP).
[[nodiscard]] Result::Result<void> fsync_file(const std::filesystem::path& path);

// syncfs of the file system that holds `path`: everything written to it so far, by any process, is
// flushed to the disk, and a failure to write any of it back is reported.
[[nodiscard]] Result::Result<void> sync_file_system(const std::filesystem::path& path);

// fsync_directory and sync_file_system of what is open as `descriptor` already, which `path` names
// (in messages and to the test seam): a directory reached through a directory's descriptor.
[[nodiscard]] Result::Result<void> fsync_directory(int descriptor, const std::filesystem::path& directory);
[[nodiscard]] Result::Result<void> sync_file_system(int descriptor, const std::filesystem::path& path);

// Sets the access and modification times of `path` itself (a link's own times) to `seconds`, 0 ns.
[[nodiscard]] Result::Result<void> set_canonical_mtime(const std::filesystem::path& path, std::int64_t seconds);

// atomic_write_file of the entry `path.filename()` in the directory open as `directory_fd`, which is
// not made here; `path` names it in messages and to the test seam. The file goes into that directory
// whatever its path names meanwhile.
[[nodiscard]] Result::Result<void> atomic_write_file_at(int directory_fd, const std::filesystem::path& path,
                                                        std::string_view text, bool durable, std::uint32_t mode);

// Every operation below first creates the missing parent directories of its target.

// Replaces the file at `path` with exactly `bytes` through a temporary sibling ".<name>.zarn_tmp_<hex>"
// created with `mode` (less the umask) and one rename, so readers see the old or the whole new file.
// Durable: the file is fsynced before the rename (failure: SyncFailed, target untouched) and the
// directory after it (failure: DurabilityUnknown, although the new contents are in place).
[[nodiscard]] Result::Result<void> atomic_write_bytes(const std::filesystem::path& path,
                                                      std::span<const std::byte> bytes, bool durable,
                                                      std::uint32_t mode);

// atomic_write_bytes over the bytes of `text`.
[[nodiscard]] Result::Result<void> atomic_write_file(const std::filesystem::path& path, std::string_view text,
                                                     bool durable, std::uint32_t mode);

// Makes `link` a symbolic link reading `target` in one rename, then fsyncs its directory.
[[nodiscard]] Result::Result<void> atomic_swap_symlink(const std::filesystem::path& link,
                                                       const std::filesystem::path& target);

// Copies the regular file `source` (a link is followed; a FIFO or a device is refused, never waited on)
// to `destination` as an independent file: a copy-on-write clone where the file system can make one
// (returns true), else a byte copy (false). The copy goes to a temporary sibling ".<name>.zarn_cp_<hex>"
// renamed over the destination, so readers see the old or the complete new file. With `mode` the
// destination ends with exactly that mode whatever the umask; without, it gets the source's permission
// bits (no set-id or sticky bits).
// Not durable unless `durable` is set: then the copy is fsynced before the rename (failure: SyncFailed,
// destination unchanged) and the directory after it (failure: DurabilityUnknown, copy in place).
[[nodiscard]] Result::Result<bool> copy_isolated(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 std::optional<std::uint32_t> mode = std::nullopt,
                                                 bool durable = false);

// copy_isolated of a file named by its content's SHA-256 (`sha256`, lowercase hex): the copy is hashed
// as it is made (the bytes copied, or a clone read back once), and takes the destination's place only
// when it holds that digest. Only a regular file itself holds one: a source that is a symbolic link (not
// followed), a directory, a FIFO or a device (not waited on) is copied no more than one whose bytes hash
// to another digest. Returns true when the copy is in place; false otherwise, and then no temporary copy
// is left, the destination stays as it was and nothing was flushed. A missing source is an error.
[[nodiscard]] Result::Result<bool> copy_isolated_if_sha256(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           std::string_view sha256,
                                                           std::optional<std::uint32_t> mode = std::nullopt,
                                                           bool durable = false);

// Every value other than Exclusive requests a shared lock.
enum class LockMode : std::uint8_t {
    Shared = 0,
    Exclusive = 1,
};

// A held advisory (flock) lock on a lock file, released when the handle is destroyed. The lock file
// and its missing parents are created on acquisition and never removed.
//   auto lock = ZARN_TRY(FileLock::acquire(data_dir / "registry.lock", LockMode::Exclusive, false));
//   // ...the protected work; the lock is released with `lock`
class FileLock {
  public:
    // Blocking: waits without a time limit. Non-blocking: a lock held elsewhere (also through another
    // handle of this process) fails with Busy (EAGAIN), "FileLock: '<path>' is already locked".
    [[nodiscard]] static Result::Result<FileLock> acquire(const std::filesystem::path& path, LockMode mode,
                                                          bool nonblocking);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    [[nodiscard]] LockMode mode() const noexcept;

  private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Build::Platform
