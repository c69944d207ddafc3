// Finding the package, release and binary variant that a request addresses.
#include "Registry/ReleaseAccess.hpp"

#include "Registry/ApiError.hpp"
#include "Registry/RequestHelpers.hpp"

namespace Zarn::Build::Registry::Detail {

// Both names come from path segments 3 and 4, so the route must have matched at least five
// segments before calling this. The pointers in the answer lead into `packages` itself, not to
// copies: use them before the table changes.
std::expected<ReleaseAt, HttpResponse> find_readable_release(const PackageTable& packages,
                                                             const RegistryService::ApiRequest& api) {
    const auto package = packages.find(api.segments[3]);
    if (package == packages.end()) return std::unexpected(api_error(ApiError::NotFound, "package not found"));
    // Checked before the version is looked up, so a caller who may not read the package gets the
    // same refusal whether or not that version exists.
    if (!can_read_package(api.caller, package->second)) return std::unexpected(private_package_refusal(api.caller));
    const auto release = package->second.releases.find(api.segments[4]);
    if (release == package->second.releases.end()) {
        return std::unexpected(api_error(ApiError::NotFound, "release not found"));
    }
    return ReleaseAt{.package = &package->second, .release = &release->second};
}

// Does no access check of its own: `release` should come from a lookup that has made one, such as
// find_readable_release.
std::expected<const BinaryReleaseMeta*, HttpResponse> find_variant(const ReleaseMeta& release,
                                                                   std::string_view variant_id) {
    const auto variant = release.binaries.find(variant_id);
    if (variant == release.binaries.end()) {
        return std::unexpected(api_error(ApiError::NotFound, "binary variant not found"));
    }
    return &variant->second;
}

}  // namespace Zarn::Build::Registry::Detail
