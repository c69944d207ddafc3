// The registry client's worker registration, action leases, renewals and result uploads.
#include "Zarn/Build/Package/RegistryWorkers.hpp"

#include <fmt/format.h>

#include "Build/Package/RegistryReplies.hpp"
#include "Build/Package/RegistryReplyReading.hpp"
#include "Build/Package/RegistryRequestBodies.hpp"
#include "Build/Package/RegistryTransport.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::JsonObject;
using Detail::make_registry_error;
using Detail::StatusCodes;
using enum System::SystemErrorCode;

constexpr const StatusCodes& kRegistrationStatuses = Detail::kRefusalStatuses;
// A named lease: 404 is a missing worker or record, 409 a lease another worker holds.
constexpr StatusCodes kLeaseStatuses{.bad_request = IoError,
                                     .unauthorized = PermissionDenied,
                                     .forbidden = PermissionDenied,
                                     .not_found = NotFound,
                                     .conflict = Busy,
                                     .other = IoError};
// A queue lease: 404 is an empty queue; the queue never answers 409 for being busy.
constexpr const StatusCodes& kQueueLeaseStatuses = Detail::kResourceStatuses;
// Renewal and result upload share one table: 400 is the caller's malformed body, 403 a wrong lease
// token, 409 a lease that is no longer active.
constexpr StatusCodes kLeaseHolderStatuses{.bad_request = InvalidArgument,
                                           .unauthorized = IoError,
                                           .forbidden = PermissionDenied,
                                           .not_found = IoError,
                                           .conflict = Busy,
                                           .other = IoError};

// Fails unless the reply is a 200: "<operation> failed with HTTP <status>: <body>".
Result::Result<void> expect_ok(const Detail::RawHttpReply& reply, const StatusCodes& codes,
                               std::string_view operation) {
    // Only an exact 200 passes; the lease, renewal and upload readers below all come through here,
    // each with its own code table.
    return Detail::expect_status(reply, 200, codes, operation, true);
}

Result::Result<JsonObject> reply_root(const Detail::RawHttpReply& reply, std::string_view invalid) {
    // The same text fills both message arguments of the parser, so a caller sees one message
    // whichever way the body proves unusable.
    return Detail::parse_reply_object(reply.body, invalid, invalid);
}

LeasedAction read_lease_members(const JsonObject& root) {
    // Nothing is checked here, because the two lease replies demand different members: the readers
    // test for emptiness themselves. `record` starts empty, and only read_action_lease fills it.
    return LeasedAction{.action_key = Detail::get_str(root, "action_key"),
                        .worker_id = Detail::get_str(root, "worker_id"),
                        .lease_token = Detail::get_str(root, "lease_token"),
                        .expires_epoch = Detail::get_i64(root, "expires_epoch"),
                        .record = {}};
}

// One JSON POST to `target`; URL, body and transport errors come back unchanged.
Result::Result<Detail::RawHttpReply> post_json(std::string_view registry_url, std::string_view target,
                                               const Result::Result<std::string>& body, const RegistryAuth& auth) {
    // The URL is parsed before the body is looked at, so when both are bad the URL error is the
    // one reported. Either one stops the call before anything is sent.
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(registry_url));
    // Callers hand over the body builder's Result unopened, which keeps its error handling in this
    // one place.
    if (!body) return Result::failure(body.error());
    return Detail::send_http_request(url, "POST", target, Detail::bearer_headers(auth), *body);
}

std::string action_target(std::string_view action_key, std::string_view step) {
    // Only the key is encoded; `step` goes in as written, so it must already be a plain path
    // segment. Key "k+1" with step "renew" gives "/api/v1/actions/k+1/renew".
    return fmt::format("/api/v1/actions/{}/{}", Detail::encode_segment(action_key), step);
}

}  // namespace

Result::Result<WorkerRegistration> Detail::read_worker_registration(const RawHttpReply& reply) {
    // Registration creates something, so success is 201 and not the 200 that expect_ok demands; a
    // plain 200 is an error here.
    ZARN_TRY(expect_status(reply, 201, kRegistrationStatuses, "worker registration", false));
    const JsonObject root = ZARN_TRY(reply_root(reply, "invalid worker registration response"));
    WorkerRegistration worker{.worker_id = get_str(root, "worker_id"),
                              .registered_epoch = get_i64(root, "registered_epoch")};
    // The identifier is what later lease calls send as `worker_id`, so a reply without one is
    // refused. The registration time is passed on unchecked.
    if (worker.worker_id.empty()) {
        return Result::failure(make_registry_error(IoError, "worker registration response has no worker_id"));
    }
    return worker;
}

Result::Result<LeasedAction> Detail::read_action_lease(const RawHttpReply& reply) {
    ZARN_TRY(expect_ok(reply, kLeaseStatuses, "action lease"));
    const JsonObject root = ZARN_TRY(reply_root(reply, "invalid action lease response"));
    LeasedAction lease = read_lease_members(root);
    // The record is optional: without it the lease still succeeds with an empty `record`.
    if (const auto record = root.find("record"); record != root.end()) {
        // The parsed member is turned back into JSON text, so `record` holds the serializer's
        // spelling, which need not match the reply byte for byte.
        auto text = Json::Strict::serialize(record->second, 64);
        if (!text) return Result::failure(make_registry_error(IoError, "cannot serialize leased record"));
        lease.record = std::move(*text);
    }
    // Renewal and result upload both present this token, so a lease without it could be neither
    // extended nor completed.
    if (lease.lease_token.empty()) {
        return Result::failure(make_registry_error(IoError, "action lease response has no lease_token"));
    }
    return lease;
}

Result::Result<LeasedAction> Detail::read_queue_lease(const RawHttpReply& reply) {
    ZARN_TRY(expect_ok(reply, kQueueLeaseStatuses, "queue lease"));
    const JsonObject root = ZARN_TRY(reply_root(reply, "invalid queue lease response"));
    LeasedAction lease = read_lease_members(root);
    // The caller did not choose the action, so the key must come from the reply as well: renewal
    // and upload build their path from it. A `record` in a queue reply is not read.
    if (lease.action_key.empty() || lease.lease_token.empty()) {
        return Result::failure(make_registry_error(IoError, "queue lease response is incomplete"));
    }
    return lease;
}

Result::Result<std::int64_t> Detail::read_lease_renewal(const RawHttpReply& reply) {
    ZARN_TRY(expect_ok(reply, kLeaseHolderStatuses, "lease renewal"));
    const JsonObject root = ZARN_TRY(reply_root(reply, "invalid lease renewal response"));
    // The expiry is returned as read, with no check that it lies later than the old one.
    return get_i64(root, "expires_epoch");
}

Result::Result<void> Detail::read_result_upload(const RawHttpReply& reply) {
    // The status alone decides; the body of a 200 is ignored.
    return expect_ok(reply, kLeaseHolderStatuses, "action result upload");
}

Result::Result<WorkerRegistration> register_worker(std::string_view registry_url, std::string_view platform,
                                                   const RegistryAuth& auth) {
    const Detail::RawHttpReply reply =
        ZARN_TRY(post_json(registry_url, "/api/v1/workers", Detail::worker_registration_body(platform), auth));
    return Detail::read_worker_registration(reply);
}

// The key travels in the JSON body, not in the path as it does for renewal and upload. The
// returned token is what those two calls need afterwards.
Result::Result<LeasedAction> lease_action(std::string_view registry_url, std::string_view action_key,
                                          std::string_view worker_id, std::int64_t lease_seconds,
                                          const RegistryAuth& auth) {
    const Detail::RawHttpReply reply = ZARN_TRY(post_json(
        registry_url, "/api/v1/actions/lease", Detail::action_lease_body(action_key, worker_id, lease_seconds), auth));
    return Detail::read_action_lease(reply);
}

// An empty queue comes back as a failure, not as an empty lease, since its 404 does not pass the
// status check. A polling caller has to tell that error code from the others.
Result::Result<LeasedAction> lease_queued_action(std::string_view registry_url, std::string_view worker_id,
                                                 std::int64_t lease_seconds, const RegistryAuth& auth) {
    const Detail::RawHttpReply reply = ZARN_TRY(
        post_json(registry_url, "/api/v1/queue/lease", Detail::queue_lease_body(worker_id, lease_seconds), auth));
    return Detail::read_queue_lease(reply);
}

// Gives back only the expiry and no token, so the caller goes on using the token it leased with.
Result::Result<std::int64_t> renew_action_lease(std::string_view registry_url, std::string_view action_key,
                                                std::string_view lease_token, std::int64_t lease_seconds,
                                                const RegistryAuth& auth) {
    const Detail::RawHttpReply reply =
        ZARN_TRY(post_json(registry_url, action_target(action_key, "renew"),
                           Detail::lease_renewal_body(lease_token, lease_seconds), auth));
    return Detail::read_lease_renewal(reply);
}

// Last step of a lease, sent with the token that lease_action or lease_queued_action returned. A
// body that cannot be built from `record_json` fails before any request goes out.
Result::Result<void> submit_action_result(std::string_view registry_url, std::string_view action_key,
                                          std::string_view lease_token, std::string_view record_json,
                                          const RegistryAuth& auth) {
    const Detail::RawHttpReply reply = ZARN_TRY(post_json(registry_url, action_target(action_key, "result"),
                                                          Detail::action_result_body(lease_token, record_json), auth));
    return Detail::read_result_upload(reply);
}

}  // namespace Zarn::Build::Package
