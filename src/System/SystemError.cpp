// System-domain errors built from codes and errno values.
#include "Zarn/System/SystemError.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace Zarn::System {

using Result::ErrorKind;

// Builds system-domain errors in two stages: an errno value is mapped to a SystemErrorCode, and
// the code is mapped to a broader ErrorKind. make_system_error applies the second mapping itself
// and stores kind, code, error_code and message together. For example, EACCES maps to
// PermissionDenied, whose kind is Io.
ErrorKind system_code_kind(std::int32_t code) noexcept {
    switch (static_cast<SystemErrorCode>(code)) {
        case SystemErrorCode::InvalidArgument: return ErrorKind::InvalidArgument;
        case SystemErrorCode::NotFound: return ErrorKind::NotFound;
        case SystemErrorCode::PermissionDenied:
        case SystemErrorCode::SpawnFailed:
        case SystemErrorCode::ExecFailed:
        case SystemErrorCode::IoError:
        case SystemErrorCode::SyncFailed:
        case SystemErrorCode::DurabilityUnknown: return ErrorKind::Io;
        case SystemErrorCode::AlreadyExists:
        case SystemErrorCode::Busy:
        case SystemErrorCode::Reserved: return ErrorKind::Conflict;
        case SystemErrorCode::TimedOut: return ErrorKind::Timeout;
        case SystemErrorCode::Cancelled: return ErrorKind::Cancelled;
        case SystemErrorCode::OutputLimitExceeded:
        case SystemErrorCode::LineLimitExceeded:
        case SystemErrorCode::LimitExceeded: return ErrorKind::LimitExceeded;
        case SystemErrorCode::Unsupported: return ErrorKind::Unsupported;
        case SystemErrorCode::WouldBlock: return ErrorKind::Unavailable;
        case SystemErrorCode::Internal: break;
    }
    // Reached by Internal and by integers that match no enumerator, so an unknown code still
    // yields a kind.
    return ErrorKind::Internal;
}

Result::Error make_system_error(SystemErrorCode code, std::string_view message, int error_number) {
    const auto value = static_cast<std::int32_t>(code);
    // Zero means that no errno is involved: the error_code stays false and the message is
    // unchanged.
    if (error_number == 0) {
        return Result::make_error(system_code_kind(value), Result::kSystemDomain, value,
                                  std::error_code(0, std::system_category()), std::string(message));
    }
    // The generic category lets the stored code compare equal to std::errc values. The message
    // gains the errno, so "open failed" with 2 becomes "open failed (errno=2: No such file or
    // directory)".
    return Result::make_error(system_code_kind(value), Result::kSystemDomain, value,
                              std::error_code(error_number, std::generic_category()),
                              fmt::format("{} (errno={}: {})", message, error_number, std::strerror(error_number)));
}

SystemErrorCode map_errno_to_system_code(int error_number) noexcept {
    switch (error_number) {
        case EPERM:
        case EACCES:
        case EROFS: return SystemErrorCode::PermissionDenied;
        case ENOENT: return SystemErrorCode::NotFound;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so it is covered here, and a separate
        // case would not compile.
        case EAGAIN: return SystemErrorCode::WouldBlock;
        case EBUSY: return SystemErrorCode::Busy;
        case EEXIST: return SystemErrorCode::AlreadyExists;
        case ENOTDIR:
        case EISDIR:
        case EINVAL:
        case ENAMETOOLONG: return SystemErrorCode::InvalidArgument;
        case ENOSYS:
        case EOPNOTSUPP: return SystemErrorCode::Unsupported;
        case ETIMEDOUT: return SystemErrorCode::TimedOut;
        case ECANCELED: return SystemErrorCode::Cancelled;
        // Values without a case, such as EIO, ENOSPC or 0, end up as IoError.
        default: return SystemErrorCode::IoError;
    }
}

}  // namespace Zarn::System
