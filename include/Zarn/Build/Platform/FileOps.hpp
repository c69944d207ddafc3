// The build layer's file-system services: path containment and confinement, stat records and directory fsync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Result/Result.hpp"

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

}  // namespace Zarn::Build::Platform
