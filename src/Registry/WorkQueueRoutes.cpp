// Workers, the action queue and leases: registration and heartbeats, enqueueing, leasing from the
// queue or by key, renewal and results. All of it lives in memory; only results reach the disk.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/BuildCache.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/FanOutStore.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/ReadFile.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Json::Strict::Value;
using Util::JsonObject;

constexpr std::int64_t kDefaultLeaseSeconds = 60;
// Both bounds are also written out in the message of invalid_lease, which has to follow a change
// here.
constexpr std::int64_t kMaxLeaseSeconds = 3600;
constexpr std::size_t kMaxPlatformBytes = 128;
constexpr std::uint32_t kRecordMode = 0644;

HttpResponse invalid_lease() { return Detail::api_error(ApiError::InvalidLease, "lease_seconds must be 1..3600"); }

HttpResponse worker_not_registered() { return Detail::api_error(ApiError::NotFound, "worker not registered"); }

// Callers purge expired leases before they look one up, so a lease that has run out gets this
// answer as well, not just a key that was never leased.
HttpResponse not_leased() { return Detail::api_error(ApiError::NotLeased, "action has no active lease"); }

// The shared budget that queue listings hold, as the server knows it.
constexpr std::string_view kListingBudget = "queue-listing";

// Older listings that slow readers still take fill the memory set aside for listings; each such
// reader finishes or is cut off in time, so asking again soon is the right answer. A caller over its
// own part waits for that part: one of its own listings at another address gives way.
HttpResponse listings_busy(const QueueListings::Answer& listing, std::string_view username) {
    HttpResponse busy =
        Detail::api_error(ApiError::ServerBusy, "too many queue listings are being sent; try again later");
    busy.headers.insert_or_assign("Retry-After", "1");
    busy.shared_budget = kListingBudget;
    busy.waits_for_budget = true;
    // The wait is narrowed to this user's part only when the listing does not ask to wait for the
    // budget as a whole.
    if (!listing.waits_for_budget) busy.budget_part = username;
    return busy;
}

HttpResponse token_mismatch() { return Detail::api_error(ApiError::InvalidLeaseToken, "lease token does not match"); }

// Orders by last heartbeat, and by registration time when heartbeats tie: (100, 5) comes before
// (100, 9), and both before (101, 1).
bool seen_earlier(const WorkerRecord& left, const WorkerRecord& right) noexcept {
    return std::pair(left.last_seen_epoch, left.registered_epoch) <
           std::pair(right.last_seen_epoch, right.registered_epoch);
}

// Projection for min_element over the map's entries; it returns a reference, so no record is
// copied while comparing.
const WorkerRecord& record_of(const MapBy<WorkerRecord>::value_type& entry) noexcept { return entry.second; }

// Makes room for one more worker of `username`; returns 0 when there is room, else the seconds until
// the first worker of a full table becomes overdue. A user at its bound gives up its own workers seen
// longest ago, so that no user can crowd out another's; a full table forgets only workers whose
// heartbeats have stopped, never a live one.
std::int64_t make_room_for_worker(MapBy<WorkerRecord>& workers, std::string_view username, std::int64_t now) {
    using S = RegistryService;
    // Holds iterators rather than ids, so the erase loop below relies on the remaining iterators
    // staying valid while their neighbours are removed.
    std::vector<MapBy<WorkerRecord>::iterator> own;
    for (auto entry = workers.begin(); entry != workers.end(); ++entry) {
        if (entry->second.username == username) own.push_back(entry);
    }
    if (own.size() >= S::kMaxWorkersPerUser) {
        std::ranges::stable_sort(own, seen_earlier,
                                 [](const auto& entry) -> const WorkerRecord& { return entry->second; });
        // Leaves one less than the bound, so that the new worker fits. Were the bound 4, a user
        // with 4 workers would lose index 0 (0 + 4 <= 4) but not index 1 (1 + 4 > 4), which leaves
        // 3.
        for (std::size_t index = 0; index + S::kMaxWorkersPerUser <= own.size(); ++index) workers.erase(own[index]);
    }
    if (workers.size() < S::kMaxWorkers) return 0;
    // Done only when the table is full, so an overdue worker otherwise keeps its entry and can
    // come back with a heartbeat. The limit is inclusive: a worker silent for exactly
    // kWorkerOverdueSeconds goes.
    std::erase_if(workers,
                  [now](const auto& entry) { return now - entry.second.last_seen_epoch >= S::kWorkerOverdueSeconds; });
    if (workers.size() < S::kMaxWorkers) return 0;
    // The worker seen longest ago is the first that can become overdue. If the limit were 90
    // seconds, a worker last seen at 1000 would give a wait of 60 at time 1030. The floor of 1
    // keeps a refusal distinct from the 0 that means there is room.
    const WorkerRecord& stalest = record_of(*std::ranges::min_element(workers, seen_earlier, record_of));
    return std::max<std::int64_t>(1, stalest.last_seen_epoch + S::kWorkerOverdueSeconds - now);
}

// "lease_seconds": 60 when absent; otherwise a JSON integer (no fraction, no exponent) in 1..3600.
std::optional<std::int64_t> lease_seconds(const Value& body) {
    const Value* member = body.find("lease_seconds");
    if (member == nullptr) return kDefaultLeaseSeconds;
    const std::int64_t* seconds = member->if_int64();
    // A member that is present but unusable is refused instead of falling back to the default: 0,
    // 3601 and "60" as a string all give nullopt, while 1 and 3600 pass.
    if (seconds == nullptr || *seconds < 1 || *seconds > kMaxLeaseSeconds) return std::nullopt;
    return *seconds;
}

// The registration time is not part of a listing; a worker learns it from the answer to its
// registration.
std::string worker_json(const WorkerRecord& worker) {
    return JsonObject()
        .add("worker_id", worker.worker_id)
        .add("username", worker.username)
        .add("platform", worker.platform)
        .add("last_seen_epoch", worker.last_seen_epoch)
        .str();
}

// Returns the open object rather than its text, so that route_action_lease_locked can still add
// the action record. It carries the lease token, which the holder must send back to renew the
// lease or deliver a result.
JsonObject lease_json(const ActionLeaseRecord& lease) {
    JsonObject object;
    object.add("action_key", lease.action_key)
        .add("worker_id", lease.worker_id)
        .add("lease_token", lease.lease_token)
        .add("expires_epoch", lease.expires_epoch);
    return object;
}

// The names of the outputs whose blob is not in the cache, in key order; "outputs" that is absent
// or not an object names none.
std::vector<std::string> missing_outputs(const RegistryService& service, const Value& record) {
    std::vector<std::string> missing;
    const Value* outputs = record.find("outputs");
    const Json::Strict::Object* members = outputs ? outputs->if_object() : nullptr;
    if (members == nullptr) return missing;
    for (const auto& [name, output] : *members) {
        // An output that is not an object gets an empty digest, fails the digest test below and is
        // reported as missing, just like one whose blob is absent.
        const std::string digest = output.is_object() ? Detail::json_member_text(output, "sha256") : std::string();
        // The digest comes from the request, so its form is checked before it is turned into a
        // path.
        if (!Detail::is_sha256_hex(digest) || !Detail::names_regular_file(service.action_blob_path(digest))) {
            missing.push_back(name);
        }
    }
    return missing;
}

}  // namespace

// Leases and worker heartbeats are timed by this one clock, so a cache_clock that is set moves
// both together; without one the epoch time is used.
std::int64_t RegistryService::cache_now_locked() const { return cache_clock ? cache_clock() : now_epoch_seconds(); }

// Routes call this before they ask the queue about leases or free keys, since a lease past its
// time would otherwise still count as held.
void RegistryService::purge_expired_leases_locked() { action_queue.purge_expired(cache_now_locked()); }

// --- Workers -----------------------------------------------------------------------------------

HttpResponse RegistryService::route_worker_register_locked(const ApiRequest& api) {
    std::string platform;
    // The body is optional and an empty one registers a worker with an empty platform, but a body
    // that is sent has to be a JSON object.
    if (!api.http.body.empty()) {
        const auto body = Detail::parse_json_object(api.http.body);
        if (!body) return Detail::api_error(ApiError::InvalidJson, "worker registration must be a JSON object");
        // Cut on a character boundary, so that every stored platform can be listed as JSON.
        platform = Util::safe_utf8(Detail::json_member_text(*body, "platform"), kMaxPlatformBytes);
    }
    // Read once, so that the decision about room and both times in the new record agree.
    const std::int64_t now = cache_now_locked();
    if (const std::int64_t wait = make_room_for_worker(workers, api.caller->username, now); wait > 0) {
        HttpResponse refused = Detail::api_error(ApiError::TooManyWorkers, "worker table is full; try again later");
        refused.headers.insert_or_assign("Retry-After", std::to_string(wait));
        return refused;
    }
    // Counted up only once there is room, so a refusal uses no number. The number keeps ids apart
    // even if two random parts were equal: the third registration gets "wrk_3_" and then its
    // random part.
    ++worker_sequence;
    WorkerRecord worker{.worker_id = fmt::format("wrk_{}_{}", worker_sequence, Detail::random_hex(6)),
                        .username = api.caller->username,
                        .platform = std::move(platform),
                        .registered_epoch = now,
                        .last_seen_epoch = now};
    // Copied out because the record is moved into the table on the next line, while the id is
    // still needed as the key, for the audit entry and in the answer.
    const std::string worker_id = worker.worker_id;
    workers.insert_or_assign(worker_id, std::move(worker));
    append_audit_locked(api.caller->username, "worker.register", worker_id, "ok", "");
    return Detail::json_answer(201, JsonObject().add("worker_id", worker_id).add("registered_epoch", now));
}

HttpResponse RegistryService::route_worker_list_locked(const ApiRequest& api) {
    const bool every_worker = Detail::holds_privilege(api.caller, "admin");
    // Pointers into the table, valid because nothing changes it before the array is built.
    std::vector<const WorkerRecord*> listed;
    for (const auto& [worker_id, worker] : workers) {
        if (every_worker || worker.username == api.caller->username) listed.push_back(&worker);
    }
    const std::string array = Util::json_array(listed, [](const WorkerRecord* worker) { return worker_json(*worker); });
    return Detail::json_answer(200, JsonObject().add_raw("workers", array));
}

HttpResponse RegistryService::route_worker_heartbeat_locked(const ApiRequest& api) {
    // The id is the fourth path segment, so the route has to guarantee at least four.
    const auto worker = workers.find(api.segments[3]);
    if (worker == workers.end()) return worker_not_registered();
    if (!Detail::holds_privilege(api.caller, "admin") && worker->second.username != api.caller->username) {
        return Detail::api_error(ApiError::Forbidden, "cannot heartbeat another user's worker");
    }
    // The one thing that keeps a worker from becoming overdue. A worker already dropped by
    // make_room_for_worker gets "not registered" above and has to register again under a new id.
    worker->second.last_seen_epoch = cache_now_locked();
    return Detail::json_answer(
        200,
        JsonObject().add("worker_id", worker->second.worker_id).add("last_seen_epoch", worker->second.last_seen_epoch));
}

// --- Queue -------------------------------------------------------------------------------------

HttpResponse RegistryService::route_queue_list_locked(const ApiRequest& api) {
    // Must precede the listing, or leases that have run out would be shown as active.
    purge_expired_leases_locked();
    QueueListings::Answer listing = queue_listings.listing(action_queue, api.caller->username);
    if (!listing.text) return listings_busy(listing, api.caller->username);
    HttpResponse answer = HttpResponse::json(200, std::move(listing.text));
    // Names the budget and the user's part of it, the same pair that listings_busy uses, so that a
    // listing being sent and a caller waiting for one refer to the same share.
    answer.shared_budget = kListingBudget;
    answer.budget_part = api.caller->username;
    return answer;
}

HttpResponse RegistryService::route_queue_enqueue_locked(const ApiRequest& api) {
    const auto body = Detail::parse_json_object(api.http.body);
    // A body that is no JSON object, a missing member and a member that is no array all end in the
    // same refusal below.
    const Value* keys = body ? body->find("action_keys") : nullptr;
    if (keys == nullptr || !keys->is_array()) {
        return Detail::api_error(ApiError::InvalidJson, "action_keys must be a JSON array");
    }
    // Every element is checked before any is appended, so a refused request queues nothing.
    std::vector<std::string_view> requested;
    // The views point into the strings of the parsed body, which therefore has to outlive the
    // enqueue call.
    requested.reserve(keys->if_array()->size());
    for (const Value& element : *keys->if_array()) {
        const std::string* key = element.if_string();
        if (key == nullptr || !Detail::is_sha256_hex(*key)) {
            return Detail::api_error(ApiError::InvalidKey, "action keys must be SHA-256 hex digests");
        }
        requested.push_back(*key);
    }
    // A full queue is answered before the audit entry, so the log holds accepted requests alone.
    const auto queued = action_queue.enqueue(requested);
    if (!queued) {
        return Detail::api_error(ApiError::QueueFull, fmt::format("action queue is full: it holds at most {} keys",
                                                                  action_queue.max_keys()));
    }
    // Logs the number the queue reports, not the length of the request's array.
    append_audit_locked(api.caller->username, "queue.enqueue", std::to_string(*queued), "ok", "");
    return Detail::json_answer(200, JsonObject().add("queued", *queued).add("pending", action_queue.size()));
}

HttpResponse RegistryService::route_queue_lease_locked(const ApiRequest& api) {
    std::string worker_id;
    std::int64_t seconds = kDefaultLeaseSeconds;
    // A body that is empty or no JSON object asks for the defaults.
    if (const auto body = Detail::parse_json_object(api.http.body)) {
        worker_id = Detail::json_member_text(*body, "worker_id");
        // The leniency about the body ends here: an object with an unusable lease_seconds is
        // refused, not given the default.
        const auto requested = lease_seconds(*body);
        if (!requested) return invalid_lease();
        seconds = *requested;
    }
    // Naming a worker is optional, but a named one has to be registered. This is settled before a
    // key is picked, so a refusal leaves the queue's keys alone.
    if (!worker_id.empty() && !workers.contains(worker_id)) return worker_not_registered();
    // Frees the keys of leases that have run out, so that first_free can hand them out again.
    purge_expired_leases_locked();
    const auto free_key = action_queue.first_free();
    if (!free_key) return Detail::api_error(ApiError::Empty, "no queued action available");

    ActionLeaseRecord lease{.action_key = std::string(*free_key),
                            .worker_id = worker_id,
                            .lease_token = Detail::random_hex(16),
                            .expires_epoch = cache_now_locked() + seconds};
    // Built before the lease is moved into the queue on the next line; after that its strings can
    // no longer be relied on.
    const JsonObject answer = lease_json(lease);
    const ActionLeaseRecord& stored = action_queue.store_lease(std::move(lease));
    append_audit_locked(api.caller->username, "queue.lease", stored.action_key, "ok", worker_id);
    return Detail::json_answer(200, answer);
}

// --- Actions -----------------------------------------------------------------------------------

HttpResponse RegistryService::route_action_lease_locked(const ApiRequest& api) {
    // Unlike a lease from the queue, this one needs a body, since the caller has to name the key.
    const auto body = Detail::parse_json_object(api.http.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "lease body must be JSON");
    const std::string key = Detail::json_member_text(*body, "action_key");
    const std::string worker_id = Detail::json_member_text(*body, "worker_id");
    const auto seconds = lease_seconds(*body);
    if (!seconds) return invalid_lease();
    // Has to come before action_record_path, so that a path is built from a digest and not from
    // arbitrary text.
    if (!Detail::is_sha256_hex(key)) {
        return Detail::api_error(ApiError::InvalidKey, "action_key must be a SHA-256 hex digest");
    }
    if (!worker_id.empty() && !workers.contains(worker_id)) return worker_not_registered();
    const std::filesystem::path record_path = action_record_path(key);
    // What counts here is a stored record; whether the key is queued is not asked.
    if (!Detail::names_regular_file(record_path))
        return Detail::api_error(ApiError::NotFound, "action record not found");
    purge_expired_leases_locked();
    // The purge just above means that a lease found here is still running, so its holder and
    // expiry are worth reporting.
    if (const ActionLeaseRecord* held = action_queue.find_lease(key)) {
        return Detail::api_error(ApiError::AlreadyLeased,
                                 fmt::format("action is leased by {} until {}", held->worker_id, held->expires_epoch));
    }
    // Read before the lease is stored: a record that cannot be handed out must not block its key.
    auto record = FileSystem::read_file_bounded(record_path, {.max_bytes = Detail::cache_read_limit(config)});
    if (!record) return Detail::server_failure(ApiError::StorageError, "cannot read action record", record.error());

    ActionLeaseRecord lease{.action_key = key,
                            .worker_id = worker_id,
                            .lease_token = Detail::random_hex(16),
                            .expires_epoch = cache_now_locked() + *seconds};
    // Taken while the lease still owns its strings; the move into the queue follows below.
    JsonObject answer = lease_json(lease);
    // The file's text goes into the answer as it stands, without being parsed again, so it has to
    // be valid JSON on disk. route_action_result_locked writes it from a parsed value.
    answer.add_raw("record", *record);
    action_queue.store_lease(std::move(lease));
    append_audit_locked(api.caller->username, "action.lease", key, "ok", worker_id);
    return Detail::json_answer(200, answer);
}

HttpResponse RegistryService::route_action_renew_locked(const ApiRequest& api) {
    // Comes first so that a lease past its time cannot be revived; its holder has to lease the
    // action anew.
    purge_expired_leases_locked();
    const std::string_view key = api.segments[3];
    const ActionLeaseRecord* lease = action_queue.find_lease(key);
    if (lease == nullptr) return not_leased();
    const auto body = Detail::parse_json_object(api.http.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "renew body must be JSON");
    // Compared in constant time, so that the duration does not tell how much of a guessed token
    // was right.
    if (!Util::constant_time_equal(Detail::json_member_text(*body, "lease_token"), lease->lease_token)) {
        return token_mismatch();
    }
    const auto seconds = lease_seconds(*body);
    if (!seconds) return invalid_lease();
    // Counted from now, so a renewal may also shorten a lease.
    const ActionLeaseRecord& renewed = action_queue.renew(key, cache_now_locked() + *seconds);
    append_audit_locked(api.caller->username, "action.renew", std::string(key), "ok", "");
    return Detail::json_answer(200, JsonObject()
                                        .add("action_key", key)
                                        .add("lease_token", renewed.lease_token)
                                        .add("expires_epoch", renewed.expires_epoch));
}

HttpResponse RegistryService::route_action_result_locked(const ApiRequest& api) {
    // An owned copy, since the key is used as a path, compared with the record and written to the
    // audit log.
    const std::string key(api.segments[3]);
    if (!Detail::is_sha256_hex(key)) {
        return Detail::api_error(ApiError::InvalidKey, "action_key must be a SHA-256 hex digest");
    }
    purge_expired_leases_locked();
    const ActionLeaseRecord* lease = action_queue.find_lease(key);
    if (lease == nullptr) return not_leased();
    const auto body = Detail::parse_json_object(api.http.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "result body must be JSON");
    // The token, not the caller's name or worker id, decides who may deliver the result.
    if (!Util::constant_time_equal(Detail::json_member_text(*body, "lease_token"), lease->lease_token)) {
        return token_mismatch();
    }
    const Value* record = body->find("record");
    if (record == nullptr || !record->is_object()) {
        return Detail::api_error(ApiError::InvalidRecord, "record must be a JSON object");
    }
    // Ties the record to the leased key, so that a result cannot be filed under another action's
    // key.
    if (Detail::json_member_text(*record, "action_key") != key) {
        return Detail::api_error(ApiError::InvalidRecord, "record action_key does not match the lease");
    }
    // Outputs have to be in the cache before the result is sent, so that a stored record does not
    // name blobs that are absent at this point. The lease is kept, and the worker can add them and
    // send the result again while it lasts.
    if (const auto missing = missing_outputs(*this, *record); !missing.empty()) {
        return Detail::api_error(ApiError::MissingBlobs, "output blobs missing for: " + Util::json_array(missing));
    }

    const std::filesystem::path path = action_record_path(key);
    // Asked before the write, after which the file exists either way. It affects nothing but the
    // audit detail.
    const bool replaced = Detail::names_regular_file(path);
    auto text = Json::Strict::serialize(*record, 64);
    if (!text) {
        return Detail::server_failure(ApiError::StorageError, "cannot serialize result record",
                                      Util::json_failure(text.error()));
    }
    // A failed write returns with the lease still in place, so the result can be sent again until
    // the lease expires.
    if (auto written = Detail::write_in_fanout(path, *text, kRecordMode); !written) {
        return Detail::server_failure(ApiError::StorageError, "cannot store result record", written.error());
    }
    // Only after the record is on disk: completing the key first would lose the action if the
    // write then failed.
    action_queue.complete(key);
    append_audit_locked(api.caller->username, "action.result", key, "ok", replaced ? "replaced" : "stored");
    return Detail::json_answer(200, JsonObject().add("stored", true));
}

}  // namespace Zarn::Build::Registry
