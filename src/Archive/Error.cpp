// Archive-domain errors: the kind table, the errno mapping and the diagnostic-path escaping.
#include "Zarn/Archive/Error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Archive {

using Result::ErrorKind;

// Maps an archive code to its general error kind. The number is cast without a range check; one
// that matches no case falls out of the switch and becomes Internal.
ErrorKind archive_code_kind(std::int32_t code) noexcept {
    switch (static_cast<ArchiveErrorCode>(code)) {
        case ArchiveErrorCode::InvalidArgument:
        case ArchiveErrorCode::PolicyViolation: return ErrorKind::InvalidArgument;
        case ArchiveErrorCode::UnsupportedFormat:
        case ArchiveErrorCode::Unsupported: return ErrorKind::Unsupported;
        case ArchiveErrorCode::Corrupt: return ErrorKind::Corrupt;
        case ArchiveErrorCode::LimitExceeded:
        case ArchiveErrorCode::NoSpace: return ErrorKind::LimitExceeded;
        case ArchiveErrorCode::PermissionDenied:
        case ArchiveErrorCode::IoError: return ErrorKind::Io;
        case ArchiveErrorCode::Cancelled: return ErrorKind::Cancelled;
        case ArchiveErrorCode::DeadlineExceeded: return ErrorKind::Timeout;
        case ArchiveErrorCode::AlreadyExists:
        case ArchiveErrorCode::InvalidState: return ErrorKind::Conflict;
        // Named instead of covered by a default, so that a compiler warning can point out an
        // enumerator added later without a kind.
        case ArchiveErrorCode::Internal:
        case ArchiveErrorCode::WorkerFailed: break;
    }
    return ErrorKind::Internal;
}

// The kind is derived from the code here, so callers cannot pair a code with a different kind.
Result::Error make_archive_error(ArchiveErrorCode code, std::string message, std::error_code system_error) {
    const auto value = static_cast<std::int32_t>(code);
    return Result::make_error(archive_code_kind(value), Result::kArchiveDomain, value, system_error,
                              std::move(message));
}

ArchiveErrorCode archive_code_for_errno(int error_number) noexcept {
    switch (error_number) {
        case EPERM:
        case EACCES: return ArchiveErrorCode::PermissionDenied;
        case ENOSPC:
        case EDQUOT: return ArchiveErrorCode::NoSpace;
        case EINVAL:
        case ENOSYS: return ArchiveErrorCode::Unsupported;
        case EEXIST:
        case ENOTEMPTY: return ArchiveErrorCode::AlreadyExists;
        default: return ArchiveErrorCode::IoError;
    }
}

// Keeps the raw errno as the system error besides its text; archive_at_fault relies on that.
Result::Error make_errno_error(int error_number, std::string_view context) {
    return make_archive_error(archive_code_for_errno(error_number),
                              fmt::format("{}: {}", context, std::strerror(error_number)),
                              std::error_code(error_number, std::generic_category()));
}

bool archive_at_fault(const Result::Error& error) noexcept {
    // A system error means the operating system refused something, whatever the code says. EINVAL
    // maps to Unsupported, for example, yet does not count against the archive.
    if (error.domain != Result::kArchiveDomain || error.system_error.value() != 0) return false;
    switch (static_cast<ArchiveErrorCode>(error.code)) {
        case ArchiveErrorCode::PolicyViolation:
        case ArchiveErrorCode::UnsupportedFormat:
        case ArchiveErrorCode::Corrupt:
        case ArchiveErrorCode::LimitExceeded:
        case ArchiveErrorCode::Unsupported: return true;
        default: return false;
    }
}

// Makes a path printable on one line of at most 4096 bytes. Line breaks and tabs become
// two-character escapes, other control bytes a four-character one (0x07 gives \x07), and bytes
// from 0x80 up pass unchanged, which keeps UTF-8 readable.
std::string sanitize_diagnostic_path(std::string_view input) {
    constexpr std::size_t kCap = 4096;
    std::string output;
    output.reserve(std::min(input.size(), kCap));
    for (const char ch : input) {
        if (output.size() >= kCap) break;
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            // An escape is added whole or not at all: with 4095 bytes written, a line break would
            // need 4097, so the output ends there.
            if (output.size() + 2 > kCap) break;
            output.push_back('\\');
            output.push_back(byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't');
        } else if (byte < 0x20 || byte == 0x7f) {
            if (output.size() + 4 > kCap) break;
            output.append("\\x").append(Encoding::Hex::encode(std::string_view(&ch, 1)));
        } else {
            output.push_back(ch);
        }
    }
    return output;
}

bool has_libarchive_backend() noexcept { return true; }

}  // namespace Zarn::Archive
