// Request helpers and package access rules.
#include "Registry/RequestHelpers.hpp"

#include "Registry/ApiError.hpp"
#include "Registry/Credentials.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// Decides who may do what and which names and numbers are acceptable, keeping no state of its own.
// Privilege questions all end in one test that needs both a held scope and a role granting it.
// Package access builds on that test, adding privacy or ownership, and the refusal helpers turn a
// negative result into a response.
constexpr std::size_t kMaxPackageNameBytes = 64;

// Explicit ASCII ranges keep the result independent of locale and of whether char is signed, so
// bytes of multi-byte UTF-8 characters fail.
bool name_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool role_grants(Role role, std::string_view scope) noexcept {
    if (scope == "read") return true;
    if (scope == "publish") return role == Role::Publisher || role == Role::Admin;
    if (scope == "admin") return role == Role::Admin;
    // An unlisted scope is granted to no role, not even Admin.
    return false;
}

}  // namespace

bool valid_name(std::string_view name, std::size_t max_bytes) noexcept {
    if (name.empty() || name.size() > max_bytes) return false;
    for (const char c : name) {
        if (!name_byte(c)) return false;
    }
    return true;
}

bool valid_package_name(std::string_view name) noexcept { return valid_name(name, kMaxPackageNameBytes); }

bool valid_user_name(std::string_view name) noexcept {
    // The alphabet admits dots, so these two need their own test; "..." still passes.
    return valid_name(name, kMaxNameBytes) && name != "." && name != "..";
}

// A Reader whose scopes still hold "publish" gets false, as does a Publisher holding "admin".
bool rights_grant(Role role, const SortedSet& scopes, std::string_view scope) noexcept {
    return scopes.contains(scope) && role_grants(role, scope);
}

bool holds_privilege(const std::optional<Principal>& caller, std::string_view scope) {
    return caller && rights_grant(caller->role, caller->scopes, scope);
}

bool is_active_admin(const UserRecord& user) noexcept { return user.active && user.role == Role::Admin; }

bool can_read_package(const std::optional<Principal>& caller, const PackageMeta& package) {
    if (!package.is_private) return true;
    return holds_privilege(caller, "read");
}

bool can_publish_package(const std::optional<Principal>& caller, const PackageMeta* package) {
    if (!holds_privilege(caller, "publish")) return false;
    // Comes before the ownership tests so that an admin passes even when owners are unknown.
    if (holds_privilege(caller, "admin")) return true;
    if (package == nullptr) return true;
    // Must precede the empty() test, which would otherwise open a package with unknown, unlisted
    // owners to any publisher.
    if (package->owners_unknown) return false;
    return package->owners.empty() || package->owners.contains(caller->username);
}

std::optional<HttpResponse> publish_refusal(const std::optional<Principal>& caller, const PackageMeta* package,
                                            std::string_view not_owner) {
    if (!holds_privilege(caller, "publish")) return scope_required("publish");
    // "publish" is already established here, so a false result can only concern ownership.
    if (can_publish_package(caller, package)) return std::nullopt;
    return api_error(ApiError::Forbidden, not_owner);
}

HttpResponse private_package_refusal(const std::optional<Principal>& caller) {
    return forbidden_for(caller.has_value(), "private package requires authorization");
}

std::string query_param(const HttpRequest& request, std::string_view name) {
    const auto found = request.query.find(name);
    return found == request.query.end() ? std::string() : found->second;
}

bool parse_bounded_u64(std::string_view text, std::uint64_t max, std::uint64_t& out) noexcept {
    const auto value = Str::parse_unsigned(text, {.max = max});
    if (value) out = *value;
    return value.has_value();
}

bool present_paging_number(const HttpRequest& request, std::string_view name, std::uint64_t max, std::uint64_t& out) {
    // Presence is tested first because query_param returns "" for an absent parameter too. With
    // max 100, absent passes, while "" and "101" fail.
    return !request.query.contains(name) || parse_bounded_u64(query_param(request, name), max, out);
}

}  // namespace Zarn::Build::Registry::Detail
