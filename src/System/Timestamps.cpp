// set_timestamps_nofollow over utimensat with AT_SYMLINK_NOFOLLOW.
#include "Zarn/System/Timestamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "Zarn/System/SystemError.hpp"

namespace Zarn::FileSystem {
namespace {

// Sets the access and modification times of a path in one utimensat call, acting on a symlink
// itself instead of its target. Empty paths and nanosecond values outside 0 to 999'999'999 are
// refused before the system call, except that UTIME_NOW and UTIME_OMIT pass through with their
// special meaning. Both kinds of failure come back as an error Result.
bool nanoseconds_valid(std::int32_t nanoseconds) {
    return (nanoseconds >= 0 && nanoseconds <= 999'999'999) || nanoseconds == UTIME_NOW || nanoseconds == UTIME_OMIT;
}

}  // namespace

Result::Result<void> set_timestamps_nofollow(const std::filesystem::path& path, std::int64_t atime_seconds,
                                             std::int32_t atime_nanoseconds, std::int64_t mtime_seconds,
                                             std::int32_t mtime_nanoseconds) {
    using System::SystemErrorCode;
    if (path.empty()) {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         "FileSystem::set_timestamps_nofollow: empty path"));
    }
    if (!nanoseconds_valid(atime_nanoseconds) || !nanoseconds_valid(mtime_nanoseconds)) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::InvalidArgument, "FileSystem::set_timestamps_nofollow: nanoseconds out of range"));
    }
    // The order is fixed by utimensat: access time first, then modification time.
    const struct timespec times[2] = {
        {static_cast<time_t>(atime_seconds), atime_nanoseconds},
        {static_cast<time_t>(mtime_seconds), mtime_nanoseconds},
    };
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        // Saved first, because building the message with fmt::format allocates and may overwrite
        // errno.
        const int error_number = errno;
        return Result::failure(System::errno_error(
            fmt::format("FileSystem::set_timestamps_nofollow: utimensat failed for '{}'", path.native()),
            error_number));
    }
    return {};
}

}  // namespace Zarn::FileSystem
