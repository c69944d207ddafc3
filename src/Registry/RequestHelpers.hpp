// Small rules that the registry's routes share: package names, privileges and access to packages,
// query parameters and paging numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry::Detail {

using Principal = RegistryService::Principal;

// 1 to `max_bytes` bytes of A-Z, a-z, 0-9, ".", "_" and "-": the alphabet of package names and
// binary variant ids (so "." and ".." pass; path segments are never decoded).
[[nodiscard]] bool valid_name(std::string_view name, std::size_t max_bytes) noexcept;

// A valid_name of at most 64 bytes.
[[nodiscard]] bool valid_package_name(std::string_view name) noexcept;

// A name that a request path carries as one segment as it is, so that every route can name the user
// (".../owners/{user}"): a valid_name of at most 256 bytes other than "." and "..", which clients fold
// away. Checked where a user is made; names that a document already holds load as they are.
[[nodiscard]] bool valid_user_name(std::string_view name) noexcept;
// The rule of valid_user_name, as a refusal states it.
inline constexpr std::string_view kUserNameRule =
    "username must be 1 to 256 bytes of letters A-Z and a-z, digits 0-9, '.', '_' and '-', and not '.' or '..'";

// The one privilege rule: the caller's scopes hold `scope` and its current role grants it
// ("read": any role; "publish": publisher or admin; "admin": admin). Sessions carry their role's
// scopes, so for them this is the role check; a token caller also needs the scope in its token.
[[nodiscard]] bool holds_privilege(const std::optional<Principal>& caller, std::string_view scope);
// The same rule for a caller of `role` holding `scopes`, as the head check knows it.
[[nodiscard]] bool rights_grant(Role role, const SortedSet& scopes, std::string_view scope) noexcept;

// An administrator who can log in. Only an administrator can change users, and the first one's
// password is read only when a data directory is made, so the registry keeps at least one: a change
// that takes the last away is refused (409 "last_admin"), and so is a restore of a backup without one.
[[nodiscard]] bool is_active_admin(const UserRecord& user) noexcept;

// May the caller read a private package? Any session caller; a token caller only with "read".
[[nodiscard]] bool can_read_package(const std::optional<Principal>& caller, const PackageMeta& package);

// May the caller publish to or manage `package` (absent: a package the caller would create)?
// "publish" is always needed; with it, owners and (for an absent or ownerless package) any publisher
// may, and an admin whose scopes also hold "admin" may act on every package (on one whose owners are
// unknown, only such an admin).
[[nodiscard]] bool can_publish_package(const std::optional<Principal>& caller, const PackageMeta* package);
// Why the caller may not do so, or nothing when it may: without "publish", 403 "publish scope
// required" as on every route that needs a scope (scope_required); with it, 403 `not_owner`.
[[nodiscard]] std::optional<HttpResponse> publish_refusal(const std::optional<Principal>& caller,
                                                          const PackageMeta* package, std::string_view not_owner);

// 401 (anonymous) or 403 "forbidden" "private package requires authorization".
[[nodiscard]] HttpResponse private_package_refusal(const std::optional<Principal>& caller);

// The decoded value of query parameter `name`, or "" when absent (so absent and empty look alike).
[[nodiscard]] std::string query_param(const HttpRequest& request, std::string_view name);

// One or more ASCII digits, no sign or blank, fitting 64 bits and at most `max`; else false and
// `out` unchanged.
[[nodiscard]] bool parse_bounded_u64(std::string_view text, std::uint64_t max, std::uint64_t& out) noexcept;

// A paging parameter: absent leaves `out` as it is; present must be parse_bounded_u64 within `max`,
// also when its value is empty.
[[nodiscard]] bool present_paging_number(const HttpRequest& request, std::string_view name, std::uint64_t max,
                                         std::uint64_t& out);

}  // namespace Zarn::Build::Registry::Detail
