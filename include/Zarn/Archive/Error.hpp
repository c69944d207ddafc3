// Archive-domain error codes and the builders through which every archive failure is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

// Codes of the archive domain (17). Where two could apply, the more specific wins:
// a refused entry is PolicyViolation even when a limit is also near; errno values map
// through make_errno_error rather than being chosen by hand.
enum class ArchiveErrorCode : std::int32_t {
    InvalidArgument = 1,
    PolicyViolation = 2,
    UnsupportedFormat = 3,
    Corrupt = 4,
    LimitExceeded = 5,
    PermissionDenied = 6,
    NoSpace = 7,
    IoError = 8,
    Cancelled = 9,
    DeadlineExceeded = 10,
    Internal = 11,  // reserved; raised by nothing
    Unsupported = 12,
    AlreadyExists = 13,
    InvalidState = 14,
    WorkerFailed = 15,
};

// The fixed kind of each code; 11, 15 and values outside 1..14 are Internal.
[[nodiscard]] Result::ErrorKind archive_code_kind(std::int32_t code) noexcept;

// Builds a leaf archive error; the message is capped like every message of the system.
[[nodiscard]] Result::Error make_archive_error(ArchiveErrorCode code, std::string message,
                                               std::error_code system_error = std::error_code(0,
                                                                                              std::system_category()));

// Report of a failed system call: "{context}: {strerror}", the code chosen from the errno,
// and the errno kept with the generic category.
[[nodiscard]] Result::Error make_errno_error(int error_number, std::string_view context);

// The code that make_errno_error picks for an errno value.
[[nodiscard]] ArchiveErrorCode archive_code_for_errno(int error_number) noexcept;

// Whether the archive itself is to blame for `error`: its format, its contents or sizes against the
// limits, its paths against the policy (codes PolicyViolation, UnsupportedFormat, Corrupt,
// LimitExceeded and Unsupported, made without an errno). False for a failure of the system beneath
// the operation, which says nothing of the archive: every error that keeps an errno (a write, flush,
// rename or open the file system refused; a full disk), the codes of such failures (PermissionDenied,
// NoSpace, IoError), the caller's own mistakes, and errors of other domains. A caller that answers for
// an untrusted archive refuses the archive only when this holds, and reports anything else as its own.
[[nodiscard]] bool archive_at_fault(const Result::Error& error) noexcept;

// Makes a path or text from an archive or a caller safe to embed in a message: control bytes
// are escaped ("\n", "\r", "\t", "\xHH"), other bytes kept, and the result never exceeds
// 4096 bytes (cut silently, never inside an escape).
[[nodiscard]] std::string sanitize_diagnostic_path(std::string_view input);

// This build always decodes through libarchive.
[[nodiscard]] bool has_libarchive_backend() noexcept;

}  // namespace Zarn::Archive
