// The registry client's release and binary queries.
//
// Each query sends one GET to "<registry_url>/api/v1/packages/..." (http:// directly, https:// through
// curl), maps a failed status to an error and reads the JSON reply tolerantly: absent or mistyped
// members read as empty, false or 0, and list elements that are not objects are skipped.
//   auto releases = ZARN_TRY(fetch_package_releases("https://reg.example", "demo", {token}));
#pragma once

#include <string_view>
#include <vector>

#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// The package's releases in reply order; entries whose "version" is not a strict semantic version
// are skipped. 404 is NotFound; 401, 403 and every other status PermissionDenied
// "registry GET /api/v1/packages/<name> failed with HTTP <status>: <body>".
[[nodiscard]] Result::Result<std::vector<ReleaseRecord>> fetch_package_releases(std::string_view registry_url,
                                                                                std::string_view name,
                                                                                const RegistryAuth& auth);

// One release. 404 is NotFound, 401 and 403 PermissionDenied, other statuses IoError, each
// "registry GET <target> failed with HTTP <status>: <body>".
[[nodiscard]] Result::Result<ReleaseDetail> fetch_release_detail(std::string_view registry_url, std::string_view name,
                                                                 std::string_view version, const RegistryAuth& auth);

// The release's variants with an id, yanked ones only with `include_yanked`. 404 is NotFound, every
// other status IoError "registry GET <target> failed with HTTP <status>".
[[nodiscard]] Result::Result<std::vector<BinaryReleaseInfo>> fetch_binary_variants(std::string_view registry_url,
                                                                                   std::string_view name,
                                                                                   std::string_view version,
                                                                                   const RegistryAuth& auth,
                                                                                   bool include_yanked);

// One variant. 404 is NotFound, 401 and 403 PermissionDenied, other statuses IoError; a reply
// without "variant_id" is IoError "registry binary response is missing variant_id".
[[nodiscard]] Result::Result<BinaryReleaseInfo> fetch_binary_detail(std::string_view registry_url,
                                                                    std::string_view name, std::string_view version,
                                                                    std::string_view variant_id,
                                                                    const RegistryAuth& auth);

}  // namespace Zarn::Build::Package
