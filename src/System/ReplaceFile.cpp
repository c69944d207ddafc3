// replace_file and atomic_symlink_swap: a unique temporary sibling, then one rename.
#include "Zarn/System/ReplaceFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "Zarn/Log/Log.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::FileSystem {
namespace {

using System::errno_error;
using System::make_system_error;
using System::OwnedFd;
using System::SystemErrorCode;

// Replaces a directory entry by building the new file or symbolic link under a temporary name in
// the same directory and renaming it over the target, so that others see either the old entry or
// the new one. replace_file and replace_file_at handle the Prepare phase and share replace_in for
// the rest; atomic_symlink_swap takes the same route with a link. A failed file replacement
// carries its phase, and only SyncParent means the target has already changed. Durable adds a
// directory sync after the rename and, for files, a data sync before it.
enum class NameCheck { Ok, Missing, DotName };

// "dir/" and "/" have no filename and give Missing, while "dir/.." gives DotName. Both must be
// refused because the later steps use the filename alone as the entry to rename over.
NameCheck check_target_name(const std::filesystem::path& path) {
    if (path.empty() || !path.has_filename()) return NameCheck::Missing;
    const std::string name = path.filename().native();
    if (name == "." || name == "..") return NameCheck::DotName;
    return NameCheck::Ok;
}

// Returns the open directory or the errno of the failed open.
std::expected<OwnedFd, int> open_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (fd < 0) return std::unexpected(errno);
    return OwnedFd(fd);
}

std::unexpected<ReplaceFailure> replace_failed(ReplacePhase phase, Result::Error error) {
    // SyncParent is the one phase that runs after the rename, so its failures set both flags. For
    // any earlier phase they stay false and the target still has its old contents.
    const bool committed = phase == ReplacePhase::SyncParent;
    return std::unexpected(ReplaceFailure{std::move(error), phase, committed, committed});
}

// Runs the fault hook for `phase`; an injected errno becomes that phase's failure.
std::optional<std::unexpected<ReplaceFailure>> inject(const ReplaceOptions& options, ReplacePhase phase,
                                                      const std::filesystem::path& path) {
    if (!options.fault_hook) return std::nullopt;
    const std::optional<int> injected = options.fault_hook(phase);
    if (!injected) return std::nullopt;
    // An injected SyncParent fault gets the same code as a real one, because the rename has
    // happened by then. Other phases map the errno: ENOSPC, for example, has no case of its own
    // and becomes IoError.
    const auto code = phase == ReplacePhase::SyncParent ? SystemErrorCode::DurabilityUnknown
                                                        : System::map_errno_to_system_code(*injected);
    return replace_failed(
        phase, make_system_error(code, fmt::format("FileSystem::replace_file: injected fault for '{}'", path.native()),
                                 *injected));
}

// The target's name: a file name, never "." or "..".
Result::Result<void, ReplaceFailure> check_target(const std::filesystem::path& path) {
    // Both refusals count as Prepare failures, since nothing has been created yet.
    switch (check_target_name(path)) {
        case NameCheck::Missing:
            return replace_failed(ReplacePhase::Prepare,
                                  make_system_error(SystemErrorCode::InvalidArgument,
                                                    "FileSystem::replace_file: empty path or missing filename"));
        case NameCheck::DotName:
            return replace_failed(ReplacePhase::Prepare,
                                  make_system_error(SystemErrorCode::InvalidArgument,
                                                    "FileSystem::replace_file: invalid target filename"));
        case NameCheck::Ok: break;
    }
    return {};
}

// The steps after Prepare, in the directory open as `dir_fd` that holds `path`.
Result::Result<void, ReplaceFailure> replace_in(int dir_fd, const std::filesystem::path& path,
                                                std::span<const std::byte> data, const ReplaceOptions& options) {
    const std::string file_name = path.filename().native();

    // Each hook call comes before the step it stands for, so an injected fault leaves that step
    // undone. This one returns before any temporary file exists.
    if (auto injected = inject(options, ReplacePhase::CreateTemp, path)) return *injected;
    OwnedFd temp_fd;
    // The callback reports 0 for success or an errno value. It gets only a name to try, so it
    // passes the open descriptor out through temp_fd.
    auto temp_name = detail::create_under_unique_name(file_name, detail::kReplaceTempTag, [&](const std::string& name) {
        // O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link, so
        // an existing file is never opened or overwritten. The process umask still applies to
        // options.mode.
        const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(options.mode));
        if (fd < 0) return errno;
        temp_fd = OwnedFd(fd);
        return 0;
    });
    if (!temp_name) {
        // EEXIST as the final result means that no free name was found; other errno values are
        // reported as a failure to create in that directory.
        if (temp_name.error() == EEXIST) {
            return replace_failed(ReplacePhase::CreateTemp,
                                  make_system_error(SystemErrorCode::AlreadyExists,
                                                    "FileSystem::replace_file: exhausted temp names", EEXIST));
        }
        return replace_failed(ReplacePhase::CreateTemp,
                              errno_error(fmt::format("FileSystem::replace_file: cannot create temp in '{}'",
                                                      detail::parent_or_dot(path).native()),
                                          temp_name.error()));
    }
    // The entry is declared after the file exists and before the first write, so each later return
    // passes through its destructor.
    detail::TemporaryEntry temp(dir_fd, std::move(*temp_name));

    if (auto injected = inject(options, ReplacePhase::WriteTemp, path)) return *injected;
    if (const int error_number = detail::write_all_eintr(temp_fd.get(), data); error_number != 0) {
        return replace_failed(
            ReplacePhase::WriteTemp,
            errno_error(fmt::format("FileSystem::replace_file: write failed for '{}'", path.native()), error_number));
    }
    const bool durable = options.durability == ReplaceDurability::Durable;
    if (durable) {
        if (auto injected = inject(options, ReplacePhase::SyncTemp, path)) return *injected;
        // The data must reach storage before the rename. Otherwise a crash could leave the target
        // name pointing at a file whose contents were never written out.
        if (const int error_number = detail::fsync_eintr(temp_fd.get()); error_number != 0) {
            return replace_failed(
                ReplacePhase::SyncTemp,
                make_system_error(SystemErrorCode::SyncFailed,
                                  fmt::format("FileSystem::replace_file: stage fsync failed for '{}'", path.native()),
                                  error_number));
        }
    }
    // Closing can report a delayed write error, so it is checked while the old target is still in
    // place and counted as a WriteTemp failure.
    if (auto closed = temp_fd.close(); !closed)
        return replace_failed(ReplacePhase::WriteTemp, std::move(closed).error());

    if (auto injected = inject(options, ReplacePhase::Rename, path)) return *injected;
    // Both names are relative to the same directory descriptor, so the rename does not depend on
    // the parent's path still leading there. If the target is a symbolic link, the link itself is
    // replaced, not the file it points to.
    if (::renameat(dir_fd, temp.name().c_str(), dir_fd, file_name.c_str()) != 0) {
        const int error_number = errno;
        return replace_failed(
            ReplacePhase::Rename,
            errno_error(fmt::format("FileSystem::replace_file: rename failed for '{}'", path.native()), error_number));
    }
    // Reached only once the rename has succeeded, when the temporary name no longer exists; a
    // failed rename returns with the entry unmarked.
    temp.mark_renamed();

    if (durable) {
        if (auto injected = inject(options, ReplacePhase::SyncParent, path)) return *injected;
        // Syncing the directory makes the rename itself durable. A failure here does not undo it:
        // readers already see the new file, and only its survival of a crash is uncertain.
        if (const int error_number = detail::fsync_eintr(dir_fd); error_number != 0) {
            return replace_failed(
                ReplacePhase::SyncParent,
                make_system_error(SystemErrorCode::DurabilityUnknown,
                                  fmt::format("FileSystem::replace_file: parent dir fsync failed after rename for '{}'",
                                              path.native()),
                                  error_number));
        }
    }
    Log::log(Log::Level::Debug, "FileSystem", "replace_file: '{}' committed ({} bytes)", path.native(), data.size());
    return {};
}

}  // namespace

Result::Result<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                                  ReplaceOptions options) {
    // The hook runs ahead of the path checks, so an injected Prepare fault is returned even for an
    // invalid path.
    if (auto injected = inject(options, ReplacePhase::Prepare, path)) return *injected;
    ZARN_TRY(check_target(path));
    const std::filesystem::path parent = detail::parent_or_dot(path);
    auto parent_fd = open_directory(parent);
    if (!parent_fd) {
        return replace_failed(
            ReplacePhase::Prepare,
            errno_error(fmt::format("FileSystem::replace_file: cannot open parent '{}'", parent.native()),
                        parent_fd.error()));
    }
    // replace_in borrows the descriptor; parent_fd lives until it has returned, so the directory
    // stays open for the whole replacement.
    return replace_in(parent_fd->get(), path, data, options);
}

Result::Result<void, ReplaceFailure> replace_file_at(int directory_fd, const std::filesystem::path& path,
                                                     std::span<const std::byte> data, ReplaceOptions options) {
    if (auto injected = inject(options, ReplacePhase::Prepare, path)) return *injected;
    ZARN_TRY(check_target(path));
    // The parent part of path is not opened: "a/b" replaces b inside directory_fd, which stays
    // open for the caller.
    return replace_in(directory_fd, path, data, options);
}

Result::Result<void> atomic_symlink_swap(const std::filesystem::path& link_path, const std::filesystem::path& target,
                                         ReplaceDurability durability) {
    // An empty target is reported as Missing along with a bad link path, which is why the two
    // share one message.
    const NameCheck name_check = target.empty() ? NameCheck::Missing : check_target_name(link_path);
    if (name_check == NameCheck::Missing) {
        return Result::failure(make_system_error(SystemErrorCode::InvalidArgument,
                                                 "FileSystem::atomic_symlink_swap: empty link or target path"));
    }
    if (name_check == NameCheck::DotName) {
        return Result::failure(make_system_error(SystemErrorCode::InvalidArgument,
                                                 "FileSystem::atomic_symlink_swap: invalid link filename"));
    }
    const std::filesystem::path parent = detail::parent_or_dot(link_path);
    auto parent_fd = open_directory(parent);
    if (!parent_fd) {
        return Result::failure(
            errno_error(fmt::format("FileSystem::atomic_symlink_swap: cannot open parent '{}'", parent.native()),
                        parent_fd.error()));
    }
    const int dir_fd = parent_fd->get();
    const std::string link_name = link_path.filename().native();

    auto temp_name = detail::create_under_unique_name(link_name, "zarn_lnk_", [&](const std::string& name) {
        // The target text is stored unresolved, so it need not exist. A relative target is read
        // from the link's own directory: "v2" stored in /srv/current leads to /srv/v2.
        return ::symlinkat(target.c_str(), dir_fd, name.c_str()) == 0 ? 0 : errno;
    });
    if (!temp_name) {
        if (temp_name.error() == EEXIST) {
            return Result::failure(make_system_error(SystemErrorCode::AlreadyExists,
                                                     "FileSystem::atomic_symlink_swap: exhausted temporary link names",
                                                     EEXIST));
        }
        return Result::failure(
            errno_error(fmt::format("FileSystem::atomic_symlink_swap: symlinkat failed in '{}'", parent.native()),
                        temp_name.error()));
    }
    detail::TemporaryEntry temp(dir_fd, std::move(*temp_name));
    // Renaming over the old link avoids the gap that removing it and creating a new one would
    // leave.
    if (::renameat(dir_fd, temp.name().c_str(), dir_fd, link_name.c_str()) != 0) {
        const int error_number = errno;
        return Result::failure(
            errno_error(fmt::format("FileSystem::atomic_symlink_swap: renameat failed for '{}'", link_path.native()),
                        error_number));
    }
    temp.mark_renamed();

    if (durability == ReplaceDurability::Durable) {
        // The link has already been switched when this fails, so DurabilityUnknown must not be
        // taken to mean that the old link remains.
        if (const int error_number = detail::fsync_eintr(dir_fd); error_number != 0) {
            return Result::failure(make_system_error(
                SystemErrorCode::DurabilityUnknown,
                fmt::format("FileSystem::atomic_symlink_swap: parent dir fsync failed for '{}'", link_path.native()),
                error_number));
        }
    }
    return {};
}

}  // namespace Zarn::FileSystem
