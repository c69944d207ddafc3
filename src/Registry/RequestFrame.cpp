// The request frame: what happens to every request before a route takes it, and the route tables.
//
// Shapes are written after "/api/v1/": "*" stands for any one segment, a trailing "**" for any
// number of further segments (none included), and a shape beginning with "/" is an exact path.
#include <array>
#include <span>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/AuditFlushGuard.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/HeadSnapshot.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/LockedChange.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Segments = std::vector<std::string_view>;

// --- OPTIONS -----------------------------------------------------------------------------------

struct AllowEntry {
    std::string_view shape;
    std::string_view allow;
};

// First match wins: "owners" is tested before a version in the fifth segment.
constexpr std::array kAllowTable{
    AllowEntry{"packages", "GET, HEAD, OPTIONS"},
    AllowEntry{"packages/*", "GET, HEAD, PATCH, OPTIONS"},
    AllowEntry{"packages/*/owners", "GET, HEAD, PUT, POST, DELETE, OPTIONS"},
    AllowEntry{"packages/*/*", "GET, HEAD, PUT, OPTIONS"},
    AllowEntry{"packages/*/owners/*", "PUT, POST, DELETE, OPTIONS"},
    AllowEntry{"packages/*/*/download", "GET, HEAD, OPTIONS"},
    AllowEntry{"packages/*/*/binaries", "GET, HEAD, OPTIONS"},
    AllowEntry{"packages/*/*/yank", "POST, OPTIONS"},
    AllowEntry{"packages/*/*/binaries/*", "GET, HEAD, PUT, OPTIONS"},
    AllowEntry{"packages/*/*/binaries/*/download", "GET, HEAD, OPTIONS"},
    AllowEntry{"packages/*/*/binaries/*/yank", "POST, OPTIONS"},
};

// --- Route groups ------------------------------------------------------------------------------

// What the frame verifies on entering a group, before it looks at the method or the exact shape.
enum class GroupCheck {
    None,
    Caller,       // 401 "authentication required"
    Admin,        // Caller, then 403 "admin role required"
    CasKey,       // 400 "invalid_key", then Caller, then 405 unless GET or PUT
    PackageName,  // 400 "invalid_package_name" for the fourth segment
};

// What a route reads of a request's body.
enum class BodyKind {
    None,
    Json,    // a JSON document: within RegistryService::kJsonBodyBytes
    Upload,  // an archive, artifact or blob, or a batch of queued actions: within the configured body limit
};

// When a route answers an anonymous caller 401 "authentication required".
enum class CallerCheck {
    InRoute,             // after looking at other things, or never
    First,               // before it looks at anything
    AfterPackageLookup,  // once the package is found (404 "package not found" before)
};

// The privilege a known caller needs of a route, and who refuses a caller without it. Either way such
// a caller's body is never read.
struct Privilege {
    std::string_view scope;  // empty: none
    // False: the frame answers 403 "<scope> scope required" once the CSRF rule passed, before the
    // route runs, and the head check answers the same. True: the route refuses it itself, with the
    // same answer, in its own order (a missing package first, say) and where it records refusals in
    // the audit log, recorded, before it looks at the body; the head check hands such a request to
    // the handler without it.
    bool route_refuses = false;
};

struct RouteEntry {
    std::string_view method;  // "*": any method
    std::string_view shape;
    RegistryService::Route route;
    Privilege needs = {};
    CallerCheck caller = CallerCheck::InRoute;
    // What body the route reads: only then may a known caller's body take storage, and at most as
    // much as such a body can be.
    BodyKind body = BodyKind::None;
    // Whether it stores the body as it is (an upload): a spooled one then reaches it as its file.
    bool body_as_file = false;
};

constexpr Privilege kAnyScope{};
constexpr Privilege kPublish{"publish"};
constexpr Privilege kPublishInRoute{.scope = "publish", .route_refuses = true};
constexpr CallerCheck kInRoute = CallerCheck::InRoute;
constexpr CallerCheck kFirst = CallerCheck::First;
constexpr CallerCheck kAfterLookup = CallerCheck::AfterPackageLookup;
constexpr BodyKind kJson = BodyKind::Json;
constexpr BodyKind kUpload = BodyKind::Upload;
constexpr bool kAsFile = true;

struct RouteGroup {
    std::string_view name;
    std::array<std::string_view, 2> shapes;  // the group takes a request matching either
    GroupCheck check;
    std::span<const RouteEntry> routes;
};

using S = RegistryService;

constexpr RouteEntry kLogoutRoutes[] = {{"POST", "/api/v1/auth/logout", &S::route_logout_locked, kAnyScope, kFirst}};
constexpr RouteEntry kMeRoutes[] = {{"GET", "/api/v1/auth/me", &S::route_me_locked}};
constexpr RouteEntry kCasRoutes[] = {
    {"GET", "cas/*/*", &S::route_cas_get_locked},
    // Its refusal of a caller without "publish" is recorded in the audit log, so the route makes it.
    {"PUT", "cas/*/*", &S::route_cas_put_locked, kPublishInRoute, kInRoute, kUpload, kAsFile},
};
// A worker takes actions and posts their results, so registering one needs what leasing needs; and
// listing the queue is the work of those who take work from it.
constexpr RouteEntry kWorkerRoutes[] = {
    {"POST", "workers", &S::route_worker_register_locked, kPublish, kInRoute, kJson},
    {"GET", "workers", &S::route_worker_list_locked},
    {"POST", "workers/*/heartbeat", &S::route_worker_heartbeat_locked},
};
constexpr RouteEntry kQueueRoutes[] = {
    {"GET", "queue", &S::route_queue_list_locked, kPublish},
    {"POST", "queue", &S::route_queue_enqueue_locked, kPublish, kInRoute, kUpload},
    {"POST", "queue/lease", &S::route_queue_lease_locked, kPublish, kInRoute, kJson},
};
constexpr RouteEntry kActionRoutes[] = {
    {"POST", "actions/lease", &S::route_action_lease_locked, kPublish, kInRoute, kJson},
    {"POST", "actions/*/renew", &S::route_action_renew_locked, kPublish, kInRoute, kJson},
    {"POST", "actions/*/result", &S::route_action_result_locked, kPublish, kInRoute, kJson},
};
constexpr RouteEntry kPackageListRoutes[] = {{"GET", "/api/v1/packages", &S::route_package_list_locked}};
// First match wins: the owners shapes come before the version shapes of the same length.
constexpr RouteEntry kPackageRoutes[] = {
    {"GET", "packages/*", &S::route_package_get_locked},
    {"PATCH", "packages/*", &S::route_package_update_locked, kPublishInRoute, kFirst, kJson},
    {"GET", "packages/*/owners", &S::route_owner_list_locked},
    {"*", "packages/*/owners", &S::route_owner_change_locked, kPublishInRoute, kAfterLookup, kJson},
    {"*", "packages/*/owners/*", &S::route_owner_change_locked, kPublishInRoute, kAfterLookup},
    {"GET", "packages/*/*", &S::route_release_get_locked},
    {"PUT", "packages/*/*", &S::route_release_publish_locked, kPublishInRoute, kFirst, kUpload, kAsFile},
    {"GET", "packages/*/*/download", &S::route_release_download_locked},
    {"POST", "packages/*/*/yank", &S::route_release_yank_locked, kPublishInRoute, kFirst, kJson},
    {"GET", "packages/*/*/binaries", &S::route_binary_list_locked},
    {"GET", "packages/*/*/binaries/*", &S::route_variant_get_locked},
    {"PUT", "packages/*/*/binaries/*", &S::route_variant_publish_locked, kPublishInRoute, kFirst, kUpload, kAsFile},
    {"GET", "packages/*/*/binaries/*/download", &S::route_variant_download_locked},
    {"POST", "packages/*/*/binaries/*/yank", &S::route_variant_yank_locked, kPublishInRoute, kFirst, kJson},
};
constexpr RouteEntry kTokenRoutes[] = {
    {"GET", "tokens", &S::route_token_list_locked},
    {"POST", "tokens", &S::route_token_create_locked, kAnyScope, kInRoute, kJson},
    {"DELETE", "tokens/*", &S::route_token_revoke_locked},
};
constexpr RouteEntry kUserRoutes[] = {
    {"GET", "/api/v1/users", &S::route_user_list_locked},
    {"POST", "/api/v1/users", &S::route_user_upsert_locked, kAnyScope, kInRoute, kJson},
};
constexpr RouteEntry kAuditRoutes[] = {{"GET", "/api/v1/audit", &S::route_audit_list_locked}};
constexpr RouteEntry kStatsRoutes[] = {{"GET", "/api/v1/stats", &S::route_stats_locked}};
constexpr RouteEntry kStorageRoutes[] = {{"GET", "/api/v1/admin/storage", &S::route_storage_locked}};

// Tried in this order after authentication; the first group whose shape matches takes the request.
const std::array<RouteGroup, 13> kRouteGroups{{
    {"logout", {"/api/v1/auth/logout", ""}, GroupCheck::None, kLogoutRoutes},
    {"current user", {"/api/v1/auth/me", ""}, GroupCheck::None, kMeRoutes},
    {"content-addressed store", {"cas/blobs/*", "cas/actions/*"}, GroupCheck::CasKey, kCasRoutes},
    {"workers", {"workers/**", ""}, GroupCheck::Caller, kWorkerRoutes},
    {"queue", {"queue/**", ""}, GroupCheck::Caller, kQueueRoutes},
    {"actions", {"actions/*/**", ""}, GroupCheck::Caller, kActionRoutes},
    {"package list", {"/api/v1/packages", ""}, GroupCheck::None, kPackageListRoutes},
    {"packages", {"packages/*/**", ""}, GroupCheck::PackageName, kPackageRoutes},
    {"tokens", {"tokens/**", ""}, GroupCheck::Caller, kTokenRoutes},
    {"users", {"/api/v1/users", ""}, GroupCheck::Admin, kUserRoutes},
    {"audit", {"/api/v1/audit", ""}, GroupCheck::Admin, kAuditRoutes},
    {"statistics", {"/api/v1/stats", ""}, GroupCheck::Admin, kStatsRoutes},
    {"storage", {"/api/v1/admin/storage", ""}, GroupCheck::Admin, kStorageRoutes},
}};

// --- Matching ----------------------------------------------------------------------------------

Segments split_segments(std::string_view path) {
    Segments segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

// Whether `path` (exact shapes) or its segments after api, v1 (all other shapes) match `shape`.
bool matches(std::string_view shape, std::string_view path, const Segments& segments) {
    if (shape.empty()) return false;
    if (shape.front() == '/') return path == shape;
    if (segments.size() < 2 || segments[0] != "api" || segments[1] != "v1") return false;
    const Segments pattern = split_segments(shape);
    const bool open_end = pattern.back() == "**";
    const std::size_t fixed = open_end ? pattern.size() - 1 : pattern.size();
    const std::size_t rest = segments.size() - 2;
    if (open_end ? rest < fixed : rest != fixed) return false;
    for (std::size_t index = 0; index < fixed; ++index) {
        if (pattern[index] != "*" && pattern[index] != segments[index + 2]) return false;
    }
    return true;
}

bool is_api_path(std::string_view path) { return path.size() >= 5 && path.starts_with("/api/"); }

HttpResponse options_answer(std::string_view path, const Segments& segments) {
    for (const AllowEntry& entry : kAllowTable) {
        if (!matches(entry.shape, path, segments)) continue;
        HttpResponse response;
        response.status = 204;
        response.reason = "No Content";
        response.headers.insert_or_assign("Allow", std::string(entry.allow));
        return response;
    }
    return Detail::unknown_endpoint();
}

HttpResponse health() { return Detail::json_answer(Util::JsonObject().add("status", "ok").add("schema_version", 1)); }

HttpResponse static_method_refusal() {
    return Detail::api_error(ApiError::MethodNotAllowed, "GET only for static assets");
}

bool is_health(const HttpRequest& request) { return request.method == "GET" && request.path == "/api/v1/health"; }

bool is_login(const HttpRequest& request) { return request.method == "POST" && request.path == "/api/v1/auth/login"; }

// What the frame knows of the caller: the handler from authentication, the head check from the
// snapshot, alike.
struct FrameCaller {
    bool present = false;
    Role role = Role::Reader;
    const SortedSet* scopes = nullptr;  // set when present
    bool via_session = false;
    std::string_view csrf_token;

    [[nodiscard]] bool holds(std::string_view scope) const {
        return present && Detail::rights_grant(role, *scopes, scope);
    }
    // A known caller without the privilege a route needs.
    [[nodiscard]] bool lacks(const Privilege& needs) const {
        return present && !needs.scope.empty() && !holds(needs.scope);
    }
};

std::optional<HttpResponse> group_check(GroupCheck check, const HttpRequest& request, const Segments& segments,
                                        const FrameCaller& caller) {
    switch (check) {
        case GroupCheck::None: return {};
        case GroupCheck::Caller:
            if (!caller.present) return Detail::authentication_required();
            return {};
        case GroupCheck::Admin:
            if (!caller.present) return Detail::authentication_required();
            if (!caller.holds("admin")) return Detail::admin_role_required();
            return {};
        case GroupCheck::CasKey:
            if (!Detail::is_sha256_hex(segments[4])) {
                return Detail::api_error(ApiError::InvalidKey, "CAS key must be a SHA-256 hex digest");
            }
            if (!caller.present) return Detail::authentication_required();
            if (request.method != "GET" && request.method != "PUT") {
                return Detail::api_error(ApiError::MethodNotAllowed, "CAS supports GET and PUT");
            }
            return {};
        case GroupCheck::PackageName:
            if (!Detail::valid_package_name(segments[3])) {
                return Detail::api_error(ApiError::InvalidPackageName, "invalid package name");
            }
            return {};
    }
    return {};
}

// The route of `group` that takes the request, or null when the group takes none.
const RouteEntry* route_taking(const RouteGroup& group, const HttpRequest& request, const Segments& segments) {
    for (const RouteEntry& entry : group.routes) {
        if (entry.method != "*" && entry.method != request.method) continue;
        if (matches(entry.shape, request.path, segments)) return &entry;
    }
    return nullptr;
}

// Where the frame's way through the groups ends, after authentication.
struct FrameStop {
    std::optional<HttpResponse> answer;  // the frame refused, or no group took the request (404)
    const RouteEntry* route = nullptr;   // the route taking it
};

// Every route that can change state is reached only through here, so no session caller changes
// anything without its CSRF token; then the privilege the route needs.
std::optional<HttpResponse> caller_refusal(const HttpRequest& request, const RouteEntry& route,
                                           const FrameCaller& caller) {
    if (request.method != "GET" && caller.present &&
        !Detail::csrf_passes(request, caller.via_session, caller.csrf_token)) {
        // A page of another site names itself; its refusal says so, since no token would help it.
        if (caller.via_session && !Detail::origin_allowed(request)) return Detail::foreign_origin_refusal();
        return Detail::csrf_failed();
    }
    if (!route.needs.route_refuses && caller.lacks(route.needs)) return Detail::scope_required(route.needs.scope);
    return std::nullopt;
}

// The one way through the groups, for the handler and the head check alike: the first group whose
// shape matches checks the request, then the first of its routes that takes it runs, once the
// caller may use it; a group that takes none passes it on to the next.
FrameStop walk_groups(const HttpRequest& request, const Segments& segments, const FrameCaller& caller) {
    for (const RouteGroup& group : kRouteGroups) {
        if (!matches(group.shapes[0], request.path, segments) && !matches(group.shapes[1], request.path, segments)) {
            continue;
        }
        if (auto refusal = group_check(group.check, request, segments, caller)) return {.answer = std::move(refusal)};
        const RouteEntry* entry = route_taking(group, request, segments);
        if (entry == nullptr) continue;
        if (auto refusal = caller_refusal(request, *entry, caller)) return {.answer = std::move(refusal)};
        return {.answer = std::nullopt, .route = entry};
    }
    return {.answer = Detail::unknown_endpoint()};
}

HeadVerdict answered(HttpResponse answer) { return {.answer = std::move(answer)}; }

// The handler answers without looking at the body; reading a little of it costs no storage share.
HeadVerdict small_body() { return {.answer = std::nullopt, .small_body_limit = RegistryService::kSmallBodyBytes}; }

// An anonymous caller reaching `route`: refused from the head where the route refuses it before
// anything the head does not know, else left to the handler, which never reads its body.
HeadVerdict anonymous_at(const RouteEntry& route, const Segments& segments, const Detail::HeadSnapshot& known) {
    switch (route.caller) {
        case CallerCheck::First: return answered(Detail::authentication_required());
        case CallerCheck::AfterPackageLookup:
            if (!known.packages.contains(segments[3])) return answered(Detail::package_not_found());
            return answered(Detail::authentication_required());
        case CallerCheck::InRoute: break;
    }
    return small_body();
}

// A caller the head knows, once the frame has taken its request: what its body may hold.
HeadVerdict known_caller_at(FrameStop& stop, const FrameCaller& caller) {
    if (stop.answer) return answered(std::move(*stop.answer));
    const RouteEntry& route = *stop.route;
    const std::uint64_t json_limit = route.body == BodyKind::Json ? RegistryService::kJsonBodyBytes : 0;
    // Its route refuses it before looking at the body (the walk answered every other such caller).
    if (caller.lacks(route.needs)) return {.answer = std::nullopt, .body_limit = json_limit, .without_body = true};
    if (route.body == BodyKind::Upload) return {.answer = std::nullopt, .body_as_file = route.body_as_file};
    if (route.body == BodyKind::Json) return {.answer = std::nullopt, .body_limit = json_limit};
    return small_body();
}

// A change that could not be numbered in the audit log is not made.
HttpResponse audit_numbers_exhausted() {
    return Detail::api_error(ApiError::AuditNumbersExhausted,
                             fmt::format("the audit log has numbered entries up to the largest number an entry can "
                                         "carry ({}): no change can be recorded, so none is made",
                                         kLargestAuditSequence));
}

}  // namespace

HeadVerdict RegistryService::head_verdict(const HttpRequest& head) const {
    // The same way as handle_request takes, up to the first step that needs the tables (beyond the
    // snapshot) or the body.
    if (!is_api_path(head.path)) {
        if (head.method != "GET") return answered(static_method_refusal());
        return small_body();  // the handler reads the file, which the I/O thread should not wait for
    }
    const Segments segments = split_segments(head.path);
    if (head.method == "OPTIONS") return answered(options_answer(head.path, segments));
    if (is_health(head)) return answered(health());
    if (is_login(head)) {
        if (auto refused = Detail::login_origin_refusal(head)) return answered(std::move(*refused));
        return {.answer = std::nullopt, .small_body_limit = kSmallBodyBytes, .costly = true};
    }
    const std::shared_ptr<const Detail::HeadSnapshot> known = head_snapshot_->load();
    FrameCaller caller;
    const Detail::CredentialCheck credential = Detail::check_credential(*known, head, now_epoch_seconds());
    switch (credential.outcome) {
        case Detail::CredentialCheck::Outcome::None: break;
        case Detail::CredentialCheck::Outcome::Authenticates:
            caller = {.present = true,
                      .role = credential.role,
                      .scopes = credential.scopes,
                      .via_session = credential.via_session,
                      .csrf_token = credential.csrf_token};
            break;
        case Detail::CredentialCheck::Outcome::Refused:
            return answered(Detail::api_error(ApiError::Unauthorized, credential.refusal));
        case Detail::CredentialCheck::Outcome::Unknown: return small_body();
    }
    FrameStop stop = walk_groups(head, segments, caller);
    if (!caller.present)
        return stop.answer ? answered(std::move(*stop.answer)) : anonymous_at(*stop.route, segments, *known);
    HeadVerdict verdict = known_caller_at(stop, caller);
    verdict.caller = credential.username;
    return verdict;
}

HttpResponse RegistryService::handle_request(const HttpRequest& request) {
    if (!is_api_path(request.path)) {
        if (request.method != "GET") return static_method_refusal();
        return serve_static_web_asset(request.path);
    }
    ApiRequest api{.http = request, .segments = split_segments(request.path), .caller = std::nullopt};
    if (request.method == "OPTIONS") return options_answer(request.path, api.segments);
    if (is_health(request)) return health();
    // Every request but a GET may record what it did, which needs a number for its entry.
    if (request.method != "GET") {
        std::lock_guard hold(mutex);
        if (!audit_numbers_left_locked()) return audit_numbers_exhausted();
    }
    if (is_login(request)) return route_login(request);

    // A GET changes nothing (the CSRF rule below rests on that too); every other request may, and
    // publishes the head snapshot as it ends.
    if (request.method == "GET") {
        std::lock_guard hold(mutex);
        const Detail::AuditFlushGuard audited(*this);
        return dispatch_locked(api);
    }
    const Detail::LockedChange changing(*this);
    return dispatch_locked(api);
}

HttpResponse RegistryService::dispatch_locked(ApiRequest& api) {
    const HttpRequest& request = api.http;
    std::string refusal;
    auto caller = authenticate_locked(request, refusal);
    if (!caller) return Detail::internal_failure(caller.error());
    if (!refusal.empty()) return Detail::api_error(ApiError::Unauthorized, refusal);
    api.caller = std::move(*caller);

    FrameCaller facts;
    if (const auto& known = api.caller) {
        facts = {.present = true,
                 .role = known->role,
                 .scopes = &known->scopes,
                 .via_session = known->via_session,
                 .csrf_token = known->csrf_token};
    }
    FrameStop stop = walk_groups(request, api.segments, facts);
    if (stop.answer) return std::move(*stop.answer);
    if (request.without_body) {
        // Only a route that refuses a caller without its privilege itself is handed a request whose
        // body was not read. That request is judged with the rights its head was checked with, so
        // the route refuses it before it would look at the body, also when the caller was given the
        // privilege since.
        if (!stop.route->needs.route_refuses) {
            return Detail::api_error(ApiError::InternalError, "the request's body was not read");
        }
        if (api.caller) {
            SortedSet& scopes = api.caller->scopes;
            if (const auto held = scopes.find(stop.route->needs.scope); held != scopes.end()) scopes.erase(held);
        }
    }
    return (this->*stop.route->route)(api);
}

}  // namespace Zarn::Build::Registry
