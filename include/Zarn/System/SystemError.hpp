// The system error domain: codes, their kinds, and the builder used by every OS-facing primitive.
#pragma once

#include <cstdint>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::System {

enum class SystemErrorCode : std::int32_t {
    InvalidArgument = 1,
    NotFound = 2,
    PermissionDenied = 3,
    AlreadyExists = 4,
    SpawnFailed = 5,
    ExecFailed = 6,
    TimedOut = 7,
    Cancelled = 8,
    OutputLimitExceeded = 9,
    LineLimitExceeded = 10,
    IoError = 11,
    SyncFailed = 12,
    DurabilityUnknown = 13,
    LimitExceeded = 14,
    Busy = 15,
    Reserved = 16,  // produced by no operation
    Unsupported = 17,
    WouldBlock = 18,
    Internal = 19,
};

// The fixed kind of each code; codes outside 1..19 are Internal.
[[nodiscard]] Result::ErrorKind system_code_kind(std::int32_t code) noexcept;

// Builds a system-domain error. A non-zero `error_number` is folded into the message as
// "{message} (errno={n}: {strerror})" and kept in `system_error` with the generic category.
[[nodiscard]] Result::Error make_system_error(SystemErrorCode code, std::string_view message, int error_number = 0);

// Translates an errno value; 0, negative and unlisted numbers give IoError.
[[nodiscard]] SystemErrorCode map_errno_to_system_code(int error_number) noexcept;

// The usual report of a failed system call: code from errno, errno folded into the message.
[[nodiscard]] inline Result::Error errno_error(std::string_view message, int error_number) {
    return make_system_error(map_errno_to_system_code(error_number), message, error_number);
}

}  // namespace Zarn::System
