// The error vocabulary of the registry API: every error answer is built here, from a code and its status.
//
//   return api_error(ApiError::NotFound, "token not found");
#pragma once

#include <cstdint>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

// The error codes of the API; each has one status, except "forbidden", which an anonymous caller
// gets as 401 through `forbidden_for`.
enum class ApiError : std::uint8_t {
    InvalidJson,
    InvalidKey,
    InvalidLimit,
    InvalidOffset,
    InvalidLease,
    InvalidUser,
    InvalidRole,
    InvalidScope,
    InvalidLabel,
    InvalidPackageName,
    InvalidRequest,
    InvalidDescription,
    InvalidPrivate,
    InvalidVersion,
    InvalidSignature,
    InvalidVariantId,
    InvalidRecord,
    DigestMismatch,
    MissingBlobs,
    Unauthorized,
    Forbidden,
    CsrfFailed,
    PrivilegeEscalation,
    InvalidLeaseToken,
    NotFound,
    Empty,
    MethodNotAllowed,
    AlreadyLeased,
    NotLeased,
    ImmutableConflict,
    LastOwner,
    LastAdmin,
    UserExists,
    QuotaExceeded,
    TooLarge,
    TooManyAttempts,
    TooManyWorkers,
    QueueFull,
    InvalidArchive,
    StorageError,
    IntegrityError,
    StageError,
    BlobPublishFailed,
    MetadataCommitFailed,
    MetadataCommitUnknown,
    InternalError,
    ServerBusy,
    AuditNumbersExhausted,
};

// The code text ("invalid_json", ...) and the status of `error`.
[[nodiscard]] std::string_view api_error_code(ApiError error) noexcept;
[[nodiscard]] std::uint16_t api_error_status(ApiError error) noexcept;

// The error answer; `message` is made valid UTF-8 first, so no outside text can break the body.
[[nodiscard]] HttpResponse api_error(ApiError error, std::string_view message);
// "forbidden" with 401 for an anonymous caller and 403 for an authenticated one.
[[nodiscard]] HttpResponse forbidden_for(bool authenticated, std::string_view message);

// The fixed answers that many routes share.
[[nodiscard]] HttpResponse unknown_endpoint();
[[nodiscard]] HttpResponse authentication_required();
[[nodiscard]] HttpResponse admin_role_required();
// 403 "<scope> scope required": a known caller whose scopes or role do not grant what a route needs.
[[nodiscard]] HttpResponse scope_required(std::string_view scope);
[[nodiscard]] HttpResponse package_not_found();
[[nodiscard]] HttpResponse csrf_failed();
// A 500 answer for a failure of the server's own: the whole chain of `cause` goes to the log, and
// the client gets `message` alone, which says what failed and holds no server path.
[[nodiscard]] HttpResponse server_failure(ApiError error, std::string_view message, const Result::Error& cause);
// 500 "metadata_commit_failed" for a failed save.
[[nodiscard]] HttpResponse commit_failed(const Result::Error& save_error);
// A 500 answer for a change that stays in force although its save did not reach the disk, or may not
// have: the error (`cause` goes to the log), then the members of `success`, the answer the change
// would have had, so that the caller still learns its result (a new token's secret, say).
[[nodiscard]] HttpResponse kept_change_failure(ApiError error, std::string_view message, const Result::Error& cause,
                                               const HttpResponse& success);
// 500 "internal_error" for a failure that is no fault of the request (such as a failing hash).
[[nodiscard]] HttpResponse internal_failure(const Result::Error& error);

}  // namespace Zarn::Build::Registry::Detail
