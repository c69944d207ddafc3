// Finding the package, release and binary variant that a request addresses, for callers who read them.
#pragma once

#include <expected>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry::Detail {

// The package and release named by the fourth and fifth path segments, both found.
struct ReleaseAt {
    const PackageMeta* package = nullptr;
    const ReleaseMeta* release = nullptr;
};

// The release of segments[3] @ segments[4] as a reader sees it: 404 "package not found", the
// private-package refusal (401/403) or 404 "release not found", in that order. Names are looked up
// exactly as sent.
[[nodiscard]] std::expected<ReleaseAt, HttpResponse> find_readable_release(const PackageTable& packages,
                                                                           const RegistryService::ApiRequest& api);

// The variant `variant_id` of `release`, or 404 "binary variant not found".
[[nodiscard]] std::expected<const BinaryReleaseMeta*, HttpResponse> find_variant(const ReleaseMeta& release,
                                                                                 std::string_view variant_id);

}  // namespace Zarn::Build::Registry::Detail
