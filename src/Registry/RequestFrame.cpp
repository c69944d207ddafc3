// The request frame: what happens to every request before a route takes it, and the route tables.
//
// Shapes are written after "/api/v1/": "*" stands for any one segment, a trailing "**" for any
// number of further segments (none included), and a shape beginning with "/" is an exact path.
#include <array>
#include <span>

#include "Registry/ApiError.hpp"
#include "Registry/AuditFlushGuard.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/HeadSnapshot.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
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

// When a route answers an anonymous caller 401 "authentication required".
enum class CallerCheck {
    InRoute,             // after looking at other things, or never
    First,               // before it looks at anything
    AfterPackageLookup,  // once the package is found (404 "package not found" before)
};

struct RouteEntry {
    std::string_view method;  // "*": any method
    std::string_view shape;
    RegistryService::Route route;
    CallerCheck caller = CallerCheck::InRoute;
};

constexpr CallerCheck kFirst = CallerCheck::First;
constexpr CallerCheck kAfterLookup = CallerCheck::AfterPackageLookup;

struct RouteGroup {
    std::string_view name;
    std::array<std::string_view, 2> shapes;  // the group takes a request matching either
    GroupCheck check;
    std::span<const RouteEntry> routes;
};

using S = RegistryService;

constexpr RouteEntry kLogoutRoutes[] = {{"POST", "/api/v1/auth/logout", &S::route_logout_locked, kFirst}};
constexpr RouteEntry kMeRoutes[] = {{"GET", "/api/v1/auth/me", &S::route_me_locked}};
constexpr RouteEntry kCasRoutes[] = {
    {"GET", "cas/*/*", &S::route_cas_get_locked},
    {"PUT", "cas/*/*", &S::route_cas_put_locked},
};
constexpr RouteEntry kWorkerRoutes[] = {
    {"POST", "workers", &S::route_worker_register_locked},
    {"GET", "workers", &S::route_worker_list_locked},
    {"POST", "workers/*/heartbeat", &S::route_worker_heartbeat_locked},
};
constexpr RouteEntry kQueueRoutes[] = {
    {"GET", "queue", &S::route_queue_list_locked},
    {"POST", "queue", &S::route_queue_enqueue_locked},
    {"POST", "queue/lease", &S::route_queue_lease_locked},
};
constexpr RouteEntry kActionRoutes[] = {
    {"POST", "actions/lease", &S::route_action_lease_locked},
    {"POST", "actions/*/renew", &S::route_action_renew_locked},
    {"POST", "actions/*/result", &S::route_action_result_locked},
};
constexpr RouteEntry kPackageListRoutes[] = {{"GET", "/api/v1/packages", &S::route_package_list_locked}};
// First match wins: the owners shapes come before the version shapes of the same length.
constexpr RouteEntry kPackageRoutes[] = {
    {"GET", "packages/*", &S::route_package_get_locked},
    {"PATCH", "packages/*", &S::route_package_update_locked, kFirst},
    {"GET", "packages/*/owners", &S::route_owner_list_locked},
    {"*", "packages/*/owners", &S::route_owner_change_locked, kAfterLookup},
    {"*", "packages/*/owners/*", &S::route_owner_change_locked, kAfterLookup},
    {"GET", "packages/*/*", &S::route_release_get_locked},
    {"PUT", "packages/*/*", &S::route_release_publish_locked, kFirst},
    {"GET", "packages/*/*/download", &S::route_release_download_locked},
    {"POST", "packages/*/*/yank", &S::route_release_yank_locked, kFirst},
    {"GET", "packages/*/*/binaries", &S::route_binary_list_locked},
    {"GET", "packages/*/*/binaries/*", &S::route_variant_get_locked},
    {"PUT", "packages/*/*/binaries/*", &S::route_variant_publish_locked, kFirst},
    {"GET", "packages/*/*/binaries/*/download", &S::route_variant_download_locked},
    {"POST", "packages/*/*/binaries/*/yank", &S::route_variant_yank_locked, kFirst},
};
constexpr RouteEntry kTokenRoutes[] = {
    {"GET", "tokens", &S::route_token_list_locked},
    {"POST", "tokens", &S::route_token_create_locked},
    {"DELETE", "tokens/*", &S::route_token_revoke_locked},
};
constexpr RouteEntry kUserRoutes[] = {
    {"GET", "/api/v1/users", &S::route_user_list_locked},
    {"POST", "/api/v1/users", &S::route_user_upsert_locked},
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

// The refusal of a group check, or nothing when the caller may enter the group.
std::optional<HttpResponse> group_refusal(GroupCheck check, const RegistryService::ApiRequest& api) {
    switch (check) {
        case GroupCheck::None: return std::nullopt;
        case GroupCheck::Caller:
            if (!api.caller) return Detail::authentication_required();
            return std::nullopt;
        case GroupCheck::Admin:
            if (!api.caller) return Detail::authentication_required();
            if (!Detail::holds_privilege(api.caller, "admin")) return Detail::admin_role_required();
            return std::nullopt;
        case GroupCheck::CasKey:
            if (!Detail::is_sha256_hex(api.segments[4])) {
                return Detail::api_error(ApiError::InvalidKey, "CAS key must be a SHA-256 hex digest");
            }
            if (!api.caller) return Detail::authentication_required();
            if (api.http.method != "GET" && api.http.method != "PUT") {
                return Detail::api_error(ApiError::MethodNotAllowed, "CAS supports GET and PUT");
            }
            return std::nullopt;
        case GroupCheck::PackageName:
            if (!Detail::valid_package_name(api.segments[3])) {
                return Detail::api_error(ApiError::InvalidPackageName, "invalid package name");
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// The route of `group` that takes the request, or null when the group takes none.
const RouteEntry* route_taking(const RouteGroup& group, const HttpRequest& request, const Segments& segments) {
    for (const RouteEntry& entry : group.routes) {
        if (entry.method != "*" && entry.method != request.method) continue;
        if (matches(entry.shape, request.path, segments)) return &entry;
    }
    return nullptr;
}

// Whether the group check, then the route taking the request, refuse an anonymous caller before
// anything else that the head does not tell: the answer is then known from the path and, for an
// owner change, the package's existence.
bool refuses_anonymous(const RouteGroup& group, const HttpRequest& request, const Segments& segments,
                       const Detail::HeadSnapshot& known) {
    switch (group.check) {
        case GroupCheck::Caller:
        case GroupCheck::Admin: return true;
        case GroupCheck::CasKey: return Detail::is_sha256_hex(segments[4]);
        case GroupCheck::PackageName:
            if (!Detail::valid_package_name(segments[3])) return false;
            break;
        case GroupCheck::None: break;
    }
    const RouteEntry* entry = route_taking(group, request, segments);
    if (entry == nullptr) return false;
    switch (entry->caller) {
        case CallerCheck::First: return true;
        case CallerCheck::AfterPackageLookup: return known.packages.contains(segments[3]);
        case CallerCheck::InRoute: return false;
    }
    return false;
}

// Whether the group, or the route taking the request, need a caller whatever else they look at:
// authentication refuses a failing credential before either runs, so its answer stands for them.
bool needs_caller(const RouteGroup& group, const HttpRequest& request, const Segments& segments) {
    if (group.check == GroupCheck::Caller || group.check == GroupCheck::Admin || group.check == GroupCheck::CasKey) {
        return true;
    }
    const RouteEntry* entry = route_taking(group, request, segments);
    return entry != nullptr && entry->caller != CallerCheck::InRoute;
}

const RouteGroup* group_taking(const HttpRequest& request, const Segments& segments) {
    for (const RouteGroup& group : kRouteGroups) {
        if (matches(group.shapes[0], request.path, segments) || matches(group.shapes[1], request.path, segments)) {
            return &group;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<HttpResponse> RegistryService::refusal_from_head(const HttpRequest& head) const {
    // The same way through the frame as handle_request takes, up to the first step that needs the
    // tables (beyond the snapshot) or the body.
    if (!is_api_path(head.path) || head.method == "OPTIONS") return std::nullopt;
    if (head.method == "GET" && head.path == "/api/v1/health") return std::nullopt;
    if (head.method == "POST" && head.path == "/api/v1/auth/login") return std::nullopt;
    const Segments segments = split_segments(head.path);
    const RouteGroup* group = group_taking(head, segments);
    if (group == nullptr) return std::nullopt;
    // Before the first publication nothing is known: no credential is refused, no package exists.
    static const Detail::HeadSnapshot kNothingKnown;
    const std::shared_ptr<const Detail::HeadSnapshot> published = head_snapshot_.load();
    if (!Detail::carries_credentials(head)) {
        if (refuses_anonymous(*group, head, segments, published ? *published : kNothingKnown)) {
            return Detail::authentication_required();
        }
        return std::nullopt;
    }
    // Routes that anonymous callers may use are left to the handler, which refuses a failing
    // credential there as well.
    if (!published || !needs_caller(*group, head, segments)) return std::nullopt;
    const std::string_view refusal = Detail::credential_refusal(*published, head, now_epoch_seconds());
    if (refusal.empty()) return std::nullopt;
    return Detail::api_error(ApiError::Unauthorized, refusal);
}

HttpResponse RegistryService::handle_request(const HttpRequest& request) {
    if (!is_api_path(request.path)) {
        if (request.method != "GET") {
            return Detail::api_error(ApiError::MethodNotAllowed, "GET only for static assets");
        }
        return serve_static_web_asset(request.path);
    }
    ApiRequest api{.http = request, .segments = split_segments(request.path), .caller = std::nullopt};
    if (request.method == "OPTIONS") return options_answer(request.path, api.segments);

    std::lock_guard hold(mutex);
    const Detail::AuditFlushGuard audited(*this);
    if (request.method == "GET" && request.path == "/api/v1/health") return health();
    if (request.method == "POST" && request.path == "/api/v1/auth/login") return route_login_locked(request);

    std::string refusal;
    auto caller = authenticate_locked(request, refusal);
    if (!caller) return Detail::internal_failure(caller.error());
    if (!refusal.empty()) return Detail::api_error(ApiError::Unauthorized, refusal);
    api.caller = std::move(*caller);

    for (const RouteGroup& group : kRouteGroups) {
        if (!matches(group.shapes[0], request.path, api.segments) &&
            !matches(group.shapes[1], request.path, api.segments)) {
            continue;
        }
        if (auto refused = group_refusal(group.check, api)) return std::move(*refused);
        for (const RouteEntry& entry : group.routes) {
            if (entry.method != "*" && entry.method != request.method) continue;
            if (!matches(entry.shape, request.path, api.segments)) continue;
            // Every route that can change state is reached only through here, so no session caller
            // changes anything without its CSRF token.
            if (request.method != "GET" && api.caller && !check_csrf_locked(request, *api.caller)) {
                return Detail::csrf_failed();
            }
            return (this->*entry.route)(api);
        }
    }
    return Detail::unknown_endpoint();
}

}  // namespace Zarn::Build::Registry
