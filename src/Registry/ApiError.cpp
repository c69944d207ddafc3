// The error vocabulary of the registry API.
#include "Registry/ApiError.hpp"

#include <array>

#include <fmt/format.h>

#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// Turns an ApiError into an HTTP answer through one constant table that pairs each listed error
// with its code text and status. Lookups index that table by the enumerator's value, which a
// compile-time check of the row order makes valid. The answer builders end in one helper that
// cleans the message and builds the JSON, and the fixed answers are thin calls on top of it.
// Failures of the server's own take a longer path: the cause is logged first, then the client gets
// the short message. No state is kept between calls.
struct Entry {
    // Not read by lookups; it is there so that the order check can compare each row with its
    // index.
    ApiError error;
    // Views a string literal, so the text handed out by api_error_code stays valid for the whole
    // run.
    std::string_view code;
    std::uint16_t status;
};

// In the order of the enumeration, so that an entry is found by its index.
constexpr std::array kVocabulary{
    Entry{ApiError::InvalidJson, "invalid_json", 400},
    Entry{ApiError::InvalidKey, "invalid_key", 400},
    Entry{ApiError::InvalidLimit, "invalid_limit", 400},
    Entry{ApiError::InvalidOffset, "invalid_offset", 400},
    Entry{ApiError::InvalidLease, "invalid_lease", 400},
    Entry{ApiError::InvalidUser, "invalid_user", 400},
    Entry{ApiError::InvalidRole, "invalid_role", 400},
    Entry{ApiError::InvalidScope, "invalid_scope", 400},
    Entry{ApiError::InvalidLabel, "invalid_label", 400},
    Entry{ApiError::InvalidPackageName, "invalid_package_name", 400},
    Entry{ApiError::InvalidRequest, "invalid_request", 400},
    Entry{ApiError::InvalidDescription, "invalid_description", 400},
    Entry{ApiError::InvalidPrivate, "invalid_private", 400},
    Entry{ApiError::InvalidVersion, "invalid_version", 400},
    Entry{ApiError::InvalidSignature, "invalid_signature", 400},
    Entry{ApiError::InvalidVariantId, "invalid_variant_id", 400},
    Entry{ApiError::InvalidRecord, "invalid_record", 400},
    Entry{ApiError::DigestMismatch, "digest_mismatch", 400},
    Entry{ApiError::MissingBlobs, "missing_blobs", 400},
    Entry{ApiError::Unauthorized, "unauthorized", 401},
    Entry{ApiError::Forbidden, "forbidden", 403},
    Entry{ApiError::CsrfFailed, "csrf_failed", 403},
    Entry{ApiError::PrivilegeEscalation, "privilege_escalation", 403},
    Entry{ApiError::InvalidLeaseToken, "invalid_lease_token", 403},
    Entry{ApiError::NotFound, "not_found", 404},
    Entry{ApiError::Empty, "empty", 404},
    Entry{ApiError::MethodNotAllowed, "method_not_allowed", 405},
    Entry{ApiError::AlreadyLeased, "already_leased", 409},
    Entry{ApiError::NotLeased, "not_leased", 409},
    Entry{ApiError::ImmutableConflict, "immutable_conflict", 409},
    Entry{ApiError::LastOwner, "last_owner", 409},
    Entry{ApiError::LastAdmin, "last_admin", 409},
    Entry{ApiError::UserExists, "user_exists", 409},
    Entry{ApiError::QuotaExceeded, "quota_exceeded", 413},
    Entry{ApiError::TooLarge, "too_large", 413},
    Entry{ApiError::TooManyAttempts, "too_many_attempts", 429},
    Entry{ApiError::TooManyWorkers, "too_many_workers", 429},
    Entry{ApiError::QueueFull, "queue_full", 429},
    Entry{ApiError::InvalidArchive, "invalid_archive", 422},
    Entry{ApiError::StorageError, "storage_error", 500},
    Entry{ApiError::IntegrityError, "integrity_error", 500},
    Entry{ApiError::StageError, "stage_error", 500},
    Entry{ApiError::BlobPublishFailed, "blob_publish_failed", 500},
    Entry{ApiError::MetadataCommitFailed, "metadata_commit_failed", 500},
    Entry{ApiError::MetadataCommitUnknown, "metadata_commit_unknown", 500},
    Entry{ApiError::InternalError, "internal_error", 500},
    Entry{ApiError::ServerBusy, "server_busy", 503},
    Entry{ApiError::AuditNumbersExhausted, "audit_numbers_exhausted", 503},
};

// Compares each row's enumerator with its position: NotFound is the 25th row and must have the
// value 24. An enumerator inserted in the middle without its row shifts the later ones and stops
// the build.
constexpr bool vocabulary_in_order() {
    for (std::size_t index = 0; index < kVocabulary.size(); ++index) {
        if (static_cast<std::size_t>(kVocabulary[index].error) != index) return false;
    }
    return true;
}
static_assert(vocabulary_in_order(), "kVocabulary must follow the order of ApiError");

// The index is not bounds-checked, so every enumerator needs its row and `error` must be a
// declared one, not a number cast to the type.
const Entry& entry(ApiError error) noexcept { return kVocabulary[static_cast<std::size_t>(error)]; }

// Takes status and code separately so that forbidden_for can pair a code with a status other than
// its row's.
HttpResponse error_answer(std::uint16_t status, std::string_view code, std::string_view message) {
    return HttpResponse::error_json(status, code, Util::safe_utf8(message));
}

}  // namespace

std::string_view api_error_code(ApiError error) noexcept { return entry(error).code; }

std::uint16_t api_error_status(ApiError error) noexcept { return entry(error).status; }

HttpResponse api_error(ApiError error, std::string_view message) {
    return error_answer(entry(error).status, entry(error).code, message);
}

HttpResponse forbidden_for(bool authenticated, std::string_view message) {
    // The 401 is chosen here, past the table: api_error_status(ApiError::Forbidden) still says
    // 403.
    return error_answer(authenticated ? 403 : 401, api_error_code(ApiError::Forbidden), message);
}

HttpResponse unknown_endpoint() { return api_error(ApiError::NotFound, "unknown API endpoint"); }

HttpResponse authentication_required() { return api_error(ApiError::Unauthorized, "authentication required"); }

HttpResponse admin_role_required() { return api_error(ApiError::Forbidden, "admin role required"); }

HttpResponse scope_required(std::string_view scope) {
    // `scope` becomes part of the message, so it too passes through safe_utf8 before it reaches
    // the body.
    return api_error(ApiError::Forbidden, fmt::format("{} scope required", scope));
}

HttpResponse package_not_found() { return api_error(ApiError::NotFound, "package not found"); }

HttpResponse csrf_failed() { return api_error(ApiError::CsrfFailed, "missing or invalid CSRF token"); }

HttpResponse server_failure(ApiError error, std::string_view message, const Result::Error& cause) {
    // The log line carries the code beside the message, so an answer a client reports can be
    // matched to its cause.
    Log::log(Log::Level::Error, "Registry", "{} ({}): {}", message, api_error_code(error), Result::format_chain(cause));
    return api_error(error, message);
}

// The save's own message names the lock file or the document, so it stays in the log.
HttpResponse commit_failed(const Result::Error& save_error) {
    return server_failure(ApiError::MetadataCommitFailed, "cannot save registry metadata", save_error);
}

// Only the body of `success` is used; status and code come from `error`, so the caller still sees
// a failure.
HttpResponse kept_change_failure(ApiError error, std::string_view message, const Result::Error& cause,
                                 const HttpResponse& success) {
    HttpResponse answer = server_failure(error, message, cause);
    // Both bodies are one JSON object and a line feed: the success's members follow the error's.
    const std::string_view body = success.body;
    // The first test also keeps substr(1) from throwing on an empty body. The second skips an
    // empty object, whose members would leave a comma right before the closing brace.
    if (body.starts_with('{') && !body.substr(1).starts_with('}')) {
        answer.body.erase(answer.body.size() - 2);  // the closing brace and the line feed
        answer.body += ',';
        // Drops the opening brace but keeps the closing one and the line feed, which end the
        // joined object: {"a":1} and {"b":2} become {"a":1,"b":2}.
        answer.body += body.substr(1);
    }
    return answer;
}

HttpResponse internal_failure(const Result::Error& error) {
    return server_failure(ApiError::InternalError, "internal error", error);
}

}  // namespace Zarn::Build::Registry::Detail
