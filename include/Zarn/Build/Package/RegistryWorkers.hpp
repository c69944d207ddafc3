// The registry client's side of the shared build queue: registering a worker, leasing a named or the
// next queued action, renewing a lease and uploading the action's result under its lease token.
//
// The lease lives on the registry; the client carries the token and expiry it returns and never
// renews or retries by itself.
//   const WorkerRegistration worker = ZARN_TRY(register_worker(url, "linux-x86_64", auth));
//   LeasedAction lease = ZARN_TRY(lease_queued_action(url, worker.worker_id, 600, auth));
//   lease.expires_epoch = ZARN_TRY(renew_action_lease(url, lease.action_key, lease.lease_token, 600, auth));
//   ZARN_TRY(submit_action_result(url, lease.action_key, lease.lease_token, record_json, auth));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// A worker as the registry registered it.
struct WorkerRegistration {
    std::string worker_id;              // never empty
    std::int64_t registered_epoch = 0;  // 0 when the reply has no integer "registered_epoch"
    friend bool operator==(const WorkerRegistration&, const WorkerRegistration&) = default;
};

// One lease of an action.
struct LeasedAction {
    std::string action_key;
    std::string worker_id;    // as the registry reports it back
    std::string lease_token;  // never empty; authorises renewal and the result upload
    std::int64_t expires_epoch = 0;
    std::string record;  // the named action's record as compact JSON with sorted keys; empty for a queue lease
    friend bool operator==(const LeasedAction&, const LeasedAction&) = default;
};

// The texts that go into a request body (platform, worker id, action key, lease token) must be valid
// UTF-8, else InvalidArgument "registry request body: <field> is not valid UTF-8" before anything is
// sent. Lease seconds go out as given (the registry accepts 1..3600).

// Only 201 registers: any other status is IoError "worker registration failed with HTTP <status>",
// except 401 and 403, which are PermissionDenied.
[[nodiscard]] Result::Result<WorkerRegistration> register_worker(std::string_view registry_url,
                                                                 std::string_view platform, const RegistryAuth& auth);

// Leases the action `action_key` for `worker_id`. Failed statuses give "action lease failed with HTTP
// <status>: <body>": 404 NotFound, 409 (leased elsewhere) Busy, 401 and 403 PermissionDenied, others
// IoError.
[[nodiscard]] Result::Result<LeasedAction> lease_action(std::string_view registry_url, std::string_view action_key,
                                                        std::string_view worker_id, std::int64_t lease_seconds,
                                                        const RegistryAuth& auth);

// Leases the next queued action. Failed statuses give "queue lease failed with HTTP <status>: <body>":
// 404 (nothing queued) NotFound, 401 and 403 PermissionDenied, others (409 too) IoError.
[[nodiscard]] Result::Result<LeasedAction> lease_queued_action(std::string_view registry_url,
                                                               std::string_view worker_id, std::int64_t lease_seconds,
                                                               const RegistryAuth& auth);

// Renews the lease and returns its new expiry. Failed statuses give "lease renewal failed with HTTP
// <status>: <body>": 400 InvalidArgument, 403 (wrong token) PermissionDenied, 409 (no active lease)
// Busy, others (401 too) IoError.
[[nodiscard]] Result::Result<std::int64_t> renew_action_lease(std::string_view registry_url,
                                                              std::string_view action_key, std::string_view lease_token,
                                                              std::int64_t lease_seconds, const RegistryAuth& auth);

// Uploads `record_json`, inserted into the body exactly as given, and ends the lease. Failed statuses
// give "action result upload failed with HTTP <status>: <body>", coded as renew_action_lease.
[[nodiscard]] Result::Result<void> submit_action_result(std::string_view registry_url, std::string_view action_key,
                                                        std::string_view lease_token, std::string_view record_json,
                                                        const RegistryAuth& auth);

}  // namespace Zarn::Build::Package
