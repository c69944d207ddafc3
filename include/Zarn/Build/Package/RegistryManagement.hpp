// The registry client's account and release management: listing and revoking API tokens, a
// package's owners, and yanking or unyanking a release.
//   for (const TokenInfo& token : ZARN_TRY(fetch_tokens(url, {admin_token}))) show(token.label);
//   const bool yanked = ZARN_TRY(set_release_yanked(url, "demo", "1.0.0", true, {token}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// One API token as the registry lists it; the secret itself is never listed.
struct TokenInfo {
    std::string token_id;
    std::string username;
    std::string label;
    std::vector<std::string> scopes;  // the list's strings in order, empty ones kept, others skipped
    bool revoked = false;
    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// The caller's tokens, or every token for an administrator, in reply order; elements that are not
// objects are skipped. Failed statuses give "registry GET /api/v1/tokens failed with HTTP <status>":
// 401 and 403 PermissionDenied, every other one (404 too) IoError.
[[nodiscard]] Result::Result<std::vector<TokenInfo>> fetch_tokens(std::string_view registry_url,
                                                                  const RegistryAuth& auth);

// Revokes the token `token_id`. Failed statuses give "registry DELETE /api/v1/tokens/<id> failed with
// HTTP <status>": 404 NotFound, 401 and 403 PermissionDenied, others IoError.
[[nodiscard]] Result::Result<void> revoke_token(std::string_view registry_url, std::string_view token_id,
                                                const RegistryAuth& auth);

// The owners' user names in reply order, empty texts and non-texts skipped. Failed statuses give
// "registry GET <target> failed with HTTP <status>: <body>": 404 NotFound, 401 and 403
// PermissionDenied, others IoError.
[[nodiscard]] Result::Result<std::vector<std::string>> fetch_package_owners(std::string_view registry_url,
                                                                            std::string_view name,
                                                                            const RegistryAuth& auth);

// Sets the release's yanked state and returns the state the registry reports back. Failed statuses
// give "registry POST <target> failed with HTTP <status>: <body>", coded as fetch_package_owners.
[[nodiscard]] Result::Result<bool> set_release_yanked(std::string_view registry_url, std::string_view name,
                                                      std::string_view version, bool yanked, const RegistryAuth& auth);

}  // namespace Zarn::Build::Package
