// Session and account routes: login, logout, the current user, API tokens and users.
#include <algorithm>
#include <array>
#include <expected>
#include <iterator>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/LockedChange.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Json/Strict.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Json::Strict::Value;

constexpr std::uint64_t kMaxUserPageLimit = 500;
constexpr std::uint64_t kMaxUserPageOffset = 1000000;
constexpr std::uint64_t kDefaultPageLimit = 100;
// Salt of the derivation that a login for an unknown or inactive user runs, so that its time is
// that of a wrong password.
constexpr std::string_view kDummySalt = "00000000000000000000000000000000";
constexpr std::array<std::string_view, 3> kKnownScopes{"read", "publish", "admin"};
constexpr std::array<std::string_view, 3> kRoleNames{"reader", "publisher", "admin"};
constexpr std::string_view kLogoutCookie = "qel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

HttpResponse who_answer(std::string_view username, Role role, std::string_view csrf_token) {
    return Detail::json_answer(
        200, Util::JsonObject().add("username", username).add("role", role_name(role)).add("csrf_token", csrf_token));
}

// The scopes a token request asks for, or the refusal of the role rules and, for a token caller,
// of the rule that a token can hand on only scopes it holds itself.
std::variant<SortedSet, HttpResponse> requested_scopes(const Value& body, const RegistryService::Principal& caller) {
    SortedSet scopes{"read"};
    if (const Value* requested = body.find("scopes"); requested && requested->if_array()) {
        scopes.clear();
        for (const Value& element : *requested->if_array()) {
            const std::string* scope = element.if_string();
            if (scope == nullptr) continue;
            // A misspelt scope would mint a token that can never do what it was made for.
            if (std::ranges::find(kKnownScopes, *scope) == kKnownScopes.end()) {
                return Detail::api_error(ApiError::InvalidScope,
                                         fmt::format("unknown scope '{}'; allowed scopes: read, publish, admin",
                                                     Util::safe_utf8(*scope, Detail::kMaxNameBytes)));
            }
            if (*scope == "admin" && caller.role != Role::Admin) {
                return Detail::api_error(ApiError::PrivilegeEscalation, "cannot mint admin token");
            }
            if (*scope == "publish" && caller.role == Role::Reader) {
                return Detail::api_error(ApiError::PrivilegeEscalation, "reader cannot mint publish token");
            }
            scopes.insert(*scope);
        }
    }
    if (!caller.via_session && !std::ranges::includes(caller.scopes, scopes)) {
        return Detail::api_error(ApiError::PrivilegeEscalation,
                                 "cannot mint scopes the presenting token does not hold");
    }
    return scopes;
}

// The "role" member: absent means a reader; present, it must be one of the three role names, so
// that a misspelt role never quietly stores a user with less (or other) authority than meant.
std::expected<Role, HttpResponse> requested_role(const Value& body) {
    const Value* member = body.find("role");
    if (member == nullptr) return Role::Reader;
    const std::string* name = member->if_string();
    if (name == nullptr || std::ranges::find(kRoleNames, *name) == kRoleNames.end()) {
        const std::string shown = name ? Util::safe_utf8(*name, Detail::kMaxNameBytes) : std::string("(not a text)");
        return std::unexpected(Detail::api_error(
            ApiError::InvalidRole, fmt::format("unknown role '{}'; allowed roles: reader, publisher, admin", shown)));
    }
    return parse_role(*name);
}

// What a user request asks beside the name, password and role: "active" (default true) stores the
// user switched off, and "replace" false refuses to replace an existing user, so that a client that
// means to create one never overwrites another by accident.
struct UserOptions {
    bool active = true;
    bool replace = true;
};

std::expected<UserOptions, HttpResponse> requested_user_options(const Value& body) {
    UserOptions options;
    for (auto [key, out] : {std::pair{"active", &options.active}, std::pair{"replace", &options.replace}}) {
        const Value* member = body.find(key);
        if (member == nullptr) continue;
        const bool* flag = member->if_bool();
        if (flag == nullptr) {
            return std::unexpected(
                Detail::api_error(ApiError::InvalidUser, fmt::format("'{}' must be true or false", key)));
        }
        *out = *flag;
    }
    return options;
}

// Whether storing `username` with `role`, switched on or off, takes away the last active
// administrator (see Detail::is_active_admin). The walk over the users stops at the first other one;
// the change costs a password derivation anyway.
bool takes_last_admin(const TrackedMap<UserRecord>& users, std::string_view username, Role role, bool active) {
    const auto previous = users.find(username);
    if (previous == users.end() || !Detail::is_active_admin(previous->second) || (active && role == Role::Admin))
        return false;
    return std::ranges::none_of(users, [username](const auto& entry) {
        return entry.first != username && Detail::is_active_admin(entry.second);
    });
}

// The audit detail of a user change: the role, and whether the user was stored switched off.
std::string upsert_detail(Role role, bool active) {
    return active ? std::string(role_name(role)) : fmt::format("{} inactive", role_name(role));
}

// The wait is said in the message too: a person reads the message, not the Retry-After header.
HttpResponse too_many_attempts(std::int64_t wait_seconds) {
    HttpResponse response = Detail::api_error(
        ApiError::TooManyAttempts,
        fmt::format("too many failed logins; try again in {} second{}", wait_seconds, wait_seconds == 1 ? "" : "s"));
    response.headers.insert_or_assign("Retry-After", std::to_string(wait_seconds));
    return response;
}

std::string throttle_detail(const ThrottleStart& started, std::string_view address) {
    using Limits = LoginThrottleLimits;
    std::string detail;
    if (started.pair) {
        detail =
            fmt::format("{} failed logins within {} s: this name refused from address {} for the rest of the window",
                        Limits::kMaxFailures, Limits::kWindowSeconds, address);
    }
    if (started.address) {
        if (!detail.empty()) detail += "; ";
        detail += fmt::format("{} failed logins within {} s: address {} refused for the rest of the window",
                              Limits::kMaxAddressFailures, Limits::kWindowSeconds, address);
    }
    return detail;
}

}  // namespace

HttpResponse RegistryService::route_login(const HttpRequest& request) {
    // A browser posts a login from any page without a preflight; refused before anything is counted,
    // so that a foreign page can neither guess passwords nor use up its visitor's attempts.
    if (auto refused = Detail::login_origin_refusal(request)) return std::move(*refused);
    const auto body = Detail::parse_json_object(request.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "login body must be JSON object");
    const std::string username = Detail::json_member_text(*body, "username");
    const std::string password = Detail::json_member_text(*body, "password");
    // The address is the socket's peer, or the client that a trusted proxy names; never a header
    // that the caller alone writes.
    const std::string address =
        config.trusted_proxies.client_address(request.peer_address, request.header("x-forwarded-for"));
    const std::string_view name_key = Detail::login_name_key(username);

    // The record the password is checked against, as it stood when the attempt began.
    std::optional<UserRecord> record;
    const std::int64_t now = now_epoch_seconds();
    {
        std::lock_guard hold(mutex);
        sessions.end_expired(now);
        // A refused address or pair costs neither a derivation nor an audit entry, so guessing is slow
        // and cannot push the record of earlier events out of the audit log.
        if (const std::int64_t wait = login_throttle.retry_after(name_key, address, now); wait > 0) {
            return too_many_attempts(wait);
        }
        if (const auto user = users.find(username); user != users.end() && user->second.active) record = user->second;
    }

    // The derivation runs without the mutex, so that it holds up no other request. Unknown and
    // inactive names cost one derivation too, so the answer's time tells no names apart.
    const std::string_view salt = record ? std::string_view(record->salt) : kDummySalt;
    auto derived = login_derivation ? login_derivation(salt, password) : Detail::derive_password_hash(salt, password);

    const Detail::LockedChange changing(*this);
    if (!derived) return Detail::internal_failure(derived.error());
    // A user removed, deactivated or given new credentials meanwhile fails, as a login begun after the
    // change would have.
    const auto user = users.find(username);
    const bool unchanged = record && user != users.end() && user->second.active && user->second.salt == record->salt &&
                           user->second.password_hash == record->password_hash;
    if (!unchanged || !Util::digest_equal(*derived, record->password_hash)) {
        append_audit_locked(username, "auth.login", username, "denied", "invalid credentials");
        if (const ThrottleStart started = login_throttle.record_failure(name_key, address, now); started.any()) {
            append_audit_locked(username, "auth.throttle", username, "throttled", throttle_detail(started, address));
        }
        return Detail::api_error(ApiError::Unauthorized, "invalid credentials");
    }
    login_throttle.record_success(name_key, address);
    // This device and address have proven themselves for the account: their next logins go in the
    // costly queue's proven lane.
    login_trust.remember(name_key, address, now);

    auto minted = Detail::mint_session(username, now);
    if (!minted) return Detail::internal_failure(minted.error());
    const std::string csrf_token = minted->record.csrf_token;
    // Past the bounds, the account's oldest session ends (or in a full table another account's):
    // a login is never refused for room.
    sessions.add(std::move(minted->record));
    append_audit_locked(username, "auth.login", username, "ok", "session created");
    best_effort_save_locked();
    HttpResponse response = who_answer(username, user->second.role, csrf_token);
    response.set_cookies.push_back("qel_session=" + minted->session_id + "; HttpOnly; SameSite=Strict; Path=/");
    // Without it (a key the HMAC cannot use) the device is only not proven: the login stands.
    if (auto device = login_trust.device_cookie(name_key, now)) {
        response.set_cookies.push_back(
            fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/api/v1/auth/login; Max-Age={}", kDeviceCookie, *device,
                        LoginTrustLimits::kDeviceSeconds));
    }
    return response;
}

HttpResponse RegistryService::route_logout_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    if (const auto cookie = api.http.cookie("qel_session")) {
        auto key = Util::sha256_hex_checked(*cookie);
        if (!key) return Detail::internal_failure(key.error());
        sessions.erase(*key);
    }
    HttpResponse response = Detail::json_answer(200, Util::JsonObject().add("logged_out", true));
    response.set_cookies.emplace_back(kLogoutCookie);
    return response;
}

HttpResponse RegistryService::route_me_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::api_error(ApiError::Unauthorized, "not logged in");
    return who_answer(api.caller->username, api.caller->role, api.caller->csrf_token);
}

HttpResponse RegistryService::route_token_list_locked(const ApiRequest& api) {
    const bool every_token = Detail::holds_privilege(api.caller, "admin");
    std::vector<const ApiTokenRecord*> listed;
    for (const auto& [token_id, token] : tokens) {
        if (every_token || token.username == api.caller->username) listed.push_back(&token);
    }
    Util::JsonWriter body;
    body.begin_object().key("tokens").array(listed, [](Util::JsonWriter& out, const ApiTokenRecord* token) {
        Detail::write_token_json(out, *token, Detail::TokenView::Listing);
    });
    body.end_object();
    return Detail::json_answer(200, std::move(body));
}

HttpResponse RegistryService::route_token_create_locked(const ApiRequest& api) {
    const auto body = Detail::parse_json_object(api.http.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "expected JSON object");
    const std::string label = Detail::json_member_text(*body, "label");
    if (auto refusal = Detail::label_refusal(label)) return Detail::api_error(ApiError::InvalidLabel, *refusal);
    auto scopes = requested_scopes(*body, *api.caller);
    if (auto* refused = std::get_if<HttpResponse>(&scopes)) return std::move(*refused);

    auto minted = Detail::mint_token(api.caller->username, label, std::move(std::get<SortedSet>(scopes)), 0);
    if (!minted) return Detail::internal_failure(minted.error());
    const std::string token_id = minted->record.token_id;
    tokens.insert_or_assign(token_id, std::move(minted->record));
    append_audit_locked(api.caller->username, "token.create", token_id, "ok", label);
    const CommittedSave saved = commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved) {
        // A token that was not written would work until the next restart and then answer 401; its
        // secret is never shown.
        tokens.erase(token_id);
        withdraw_last_audit_locked();
        return Detail::commit_failed(*saved.error);
    }
    // A token that may be on disk exists: its secret goes to the caller whatever the answer says.
    return answer_kept_change_locked(
        saved, Detail::json_answer(201, Util::JsonObject().add("token_id", token_id).add("token", minted->token)));
}

HttpResponse RegistryService::route_token_revoke_locked(const ApiRequest& api) {
    const std::string_view token_id = api.segments[3];
    const auto token = std::as_const(tokens).find(token_id);
    if (token == tokens.end()) return Detail::api_error(ApiError::NotFound, "token not found");
    if (!Detail::holds_privilege(api.caller, "admin") && token->second.username != api.caller->username) {
        return Detail::api_error(ApiError::Forbidden, "cannot revoke another user's token");
    }
    // A revocation stays in force in memory even when it cannot be written.
    tokens.revoke(token_id);
    append_audit_locked(api.caller->username, "token.revoke", std::string(token_id), "ok", "");
    return answer_kept_change_locked(commit_save_locked(),
                                     Detail::json_answer(200, Util::JsonObject().add("revoked", true)));
}

HttpResponse RegistryService::route_user_list_locked(const ApiRequest& api) {
    std::uint64_t limit = kDefaultPageLimit;
    std::uint64_t offset = 0;
    if (!Detail::present_paging_number(api.http, "limit", kMaxUserPageLimit, limit)) {
        return Detail::api_error(ApiError::InvalidLimit, "limit must be an integer in [0, 500]");
    }
    if (!Detail::present_paging_number(api.http, "offset", kMaxUserPageOffset, offset)) {
        return Detail::api_error(ApiError::InvalidOffset, "offset must be a non-negative integer");
    }
    std::vector<const UserRecord*> page;
    auto user = users.begin();
    std::advance(user, std::min<std::uint64_t>(offset, users.size()));
    for (; user != users.end() && page.size() < limit; ++user) page.push_back(&user->second);
    Util::JsonWriter body;
    body.begin_object().key("users").array(page, [](Util::JsonWriter& out, const UserRecord* user) {
        Detail::write_user_json(out, *user, Detail::UserView::Listing);
    });
    body.member("total", users.size()).member("limit", limit).member("offset", offset).end_object();
    return Detail::json_answer(200, std::move(body));
}

HttpResponse RegistryService::route_user_upsert_locked(const ApiRequest& api) {
    const auto body = Detail::parse_json_object(api.http.body);
    if (!body) return Detail::api_error(ApiError::InvalidJson, "expected JSON object");
    // The member must be there: an empty name may belong to a user that a document holds, which a
    // body that forgot the member must not replace.
    const Value* named = body->find("username");
    if (named == nullptr || named->if_string() == nullptr) {
        return Detail::api_error(ApiError::InvalidUser, "username required and password >= 6 chars");
    }
    std::string username = *named->if_string();
    const std::string password = Detail::json_member_text(*body, "password");
    std::optional<UserRecord> previous;
    if (const auto existing = users.find(username); existing != users.end()) previous = existing->second;
    // The name rule keeps every new name writable in a path; a user that a document already holds
    // keeps its name, and an administrator must be able to replace, lower or switch it off all the same.
    if (!previous && !Detail::valid_user_name(username)) {
        return Detail::api_error(ApiError::InvalidUser, Detail::kUserNameRule);
    }
    if (password.size() < Detail::kMinPasswordBytes) {
        return Detail::api_error(ApiError::InvalidUser, "username required and password >= 6 chars");
    }
    auto role = requested_role(*body);
    if (!role) return std::move(role).error();
    auto wanted = requested_user_options(*body);
    if (!wanted) return std::move(wanted).error();
    if (previous && !wanted->replace) return Detail::api_error(ApiError::UserExists, "user already exists");
    if (takes_last_admin(users, username, *role, wanted->active)) {
        return Detail::api_error(ApiError::LastAdmin,
                                 "cannot lower or switch off the last active administrator: the registry must keep "
                                 "at least one");
    }
    auto created = Detail::make_user(username, password, *role);
    if (!created) return Detail::internal_failure(created.error());
    created->active = wanted->active;

    // A record that grants access (a new user, a higher role, an inactive user made active) is undone
    // when it cannot be written. Any other replacement only takes access away (the old password, what
    // the old role granted beyond the new one, or all of it when switched off): like a revocation, it
    // stays in force even when it cannot be written.
    const bool grants_access = wanted->active && (!previous || !previous->active || *role > previous->role);
    users.insert_or_assign(username, std::move(*created));
    append_audit_locked(api.caller->username, "user.upsert", username, "ok", upsert_detail(*role, wanted->active));
    const CommittedSave saved = commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved && (!previous || grants_access)) {
        // The change did not happen: the previous record (or none) and the log as they were.
        if (previous)
            users.insert_or_assign(username, std::move(*previous));
        else
            users.erase(username);
        withdraw_last_audit_locked();
        return Detail::commit_failed(*saved.error);
    }
    // New credentials end every session that the old ones opened.
    sessions.erase_user(username);
    return answer_kept_change_locked(
        saved,
        Detail::json_answer(
            201,
            Util::JsonObject().add("username", username).add("role", role_name(*role)).add("active", wanted->active)));
}

}  // namespace Zarn::Build::Registry
