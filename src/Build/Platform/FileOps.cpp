// Path and metadata services of the build layer.
#include "Zarn/Build/Platform/FileOps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Platform {

namespace fs = std::filesystem;
using Result::Error;
using System::SystemErrorCode;

namespace {

// The platform services' one builder of errno-based errors.
Error sys_err(int error_number, std::string_view message) {
    return System::make_system_error(System::map_errno_to_system_code(error_number), message, error_number);
}

constexpr int kMaxLinksFollowed = 40;
constexpr int kMaxReadlinkAttempts = 8;
constexpr std::size_t kDefaultLinkBuffer = 256;

// Reads a link target of any length; lstat may report 0 (/proc links) or a stale size.
// An empty optional means the target kept filling the buffer on every attempt.
Result::Result<std::optional<std::string>> read_link_target(const fs::path& path, std::int64_t reported_size) {
    std::size_t capacity = reported_size > 0 ? static_cast<std::size_t>(reported_size) + 1 : kDefaultLinkBuffer;
    for (int attempt = 0; attempt < kMaxReadlinkAttempts; ++attempt, capacity *= 2) {
        std::string buffer(capacity, '\0');
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            const int error_number = errno;
            return Result::failure(sys_err(error_number, fmt::format("stat_lstat: readlink failed for '{}'", path.string())));
        }
        if (static_cast<std::size_t>(length) < capacity) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
    }
    return std::optional<std::string>{};
}

Error symlink_loop_error(const fs::path& link) {
    return System::make_system_error(SystemErrorCode::InvalidArgument,
                                     fmt::format("resolve_confined_path: symlink loop detected at '{}'", link.string()),
                                     ELOOP);
}

// The components of `path` after position `from`, joined onto `base`.
fs::path join_remaining(fs::path base, fs::path::const_iterator from, fs::path::const_iterator end) {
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
    fs::path canonical = fs::weakly_canonical(root, ec);
    if (ec) return Result::failure(sys_err(ec.value(), fmt::format("resolve_confined_path: cannot canonicalize root '{}'", root.string())));
    return canonical;
}

// Follows the links of `pending` component by component; see resolve_confined_path.
Result::Result<fs::path> follow_links(fs::path pending) {
    std::set<fs::path> followed;
    int links_followed = 0;
    bool restart = true;
    while (restart) {
        restart = false;
        fs::path current;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (*it == ".") continue;
            if (*it == "..") {
                current = current.parent_path();
                continue;
            }
            current /= *it;
            const FileMetadata meta = ZARN_TRY(stat_lstat(current));
            if (!meta.exists) return join_remaining(current, std::next(it), pending.end()).lexically_normal();
            if (!meta.is_symlink) continue;
            if (++links_followed > kMaxLinksFollowed || !followed.insert(current).second) {
                return Result::failure(symlink_loop_error(current));
            }
            const fs::path target(meta.symlink_target);
            fs::path next = target.has_root_directory() ? target : current.parent_path() / target;
            pending = join_remaining(std::move(next), std::next(it), pending.end()).lexically_normal();
            restart = true;
            break;
        }
    }
    return pending;
}

}  // namespace

bool path_is_within(const fs::path& root, const fs::path& candidate) {
    const fs::path normal_root = root.lexically_normal();
    const fs::path normal_candidate = candidate.lexically_normal();
    auto c = normal_candidate.begin();
    for (const fs::path& component : normal_root) {
        if (component.empty() || component == ".") {
            if (c != normal_candidate.end()) ++c;
            continue;
        }
        if (c == normal_candidate.end() || *c != component) return false;
        ++c;
    }
    return true;
}

Result::Result<FileMetadata> stat_lstat(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error_number = errno;
        if (error_number == ENOENT || error_number == ENOTDIR) return FileMetadata{};
        return Result::failure(sys_err(error_number, fmt::format("stat_lstat: lstat failed for '{}'", path.string())));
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
    meta.mode = st.st_mode & 07777;
    meta.mtime_sec = st.st_mtim.tv_sec;
    meta.mtime_nsec = st.st_mtim.tv_nsec;
    if (meta.is_symlink) {
        auto target = ZARN_TRY(read_link_target(path, meta.size));
        if (target) meta.symlink_target = std::move(*target);
    }
    return meta;
}

Result::Result<fs::path> resolve_confined_path(const fs::path& root, const fs::path& path,
                                               const std::vector<fs::path>& extra_roots) {
    const fs::path canonical = ZARN_TRY(canonical_root(root));
    std::vector<fs::path> allowed{canonical};
    for (const fs::path& extra : extra_roots) {
        if (auto extra_canonical = canonical_root(extra)) allowed.push_back(std::move(*extra_canonical));
    }

    const fs::path start = (path.has_root_directory() ? path : canonical / path).lexically_normal();
    const fs::path resolved = ZARN_TRY(follow_links(start));
    for (const fs::path& allowed_root : allowed) {
        if (path_is_within(allowed_root, resolved)) return resolved;
    }
    return Result::failure(System::make_system_error(
        SystemErrorCode::PermissionDenied,
        fmt::format("resolve_confined_path: '{}' escapes declared roots (root='{}')", path.string(), canonical.string()),
        EACCES));
}

Result::Result<fs::path> current_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::IoError, fmt::format("current_executable_path: cannot resolve /proc/self/exe: {}", ec.message()),
            ec.value()));
    }
    if (exe.empty()) {
        return Result::failure(System::make_system_error(SystemErrorCode::IoError,
                                                         "current_executable_path: cannot resolve /proc/self/exe: empty path"));
    }
    return exe;
}

Result::Result<void> fsync_directory(const fs::path& directory) {
    System::OwnedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        const int error_number = errno;
        return Result::failure(sys_err(error_number, fmt::format("fsync_directory: open failed for '{}'", directory.string())));
    }
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    const int error_number = rc != 0 ? errno : 0;
    if (error_number != 0 && error_number != EINVAL && error_number != EROFS) {
        return Result::failure(sys_err(error_number, fmt::format("fsync_directory: fsync failed for '{}'", directory.string())));
    }
    // A failing close cannot undo the sync that already succeeded or failed.
    (void)fd.close();
    return {};
}

}  // namespace Zarn::Build::Platform
