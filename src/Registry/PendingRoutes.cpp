// Routes whose groups are not built yet: each answers as an unknown endpoint (static assets: "asset
// not found"), so that the route table is complete. A group that gets built defines its routes in
// its own source file and deletes its block here; the blocks are kept apart so that they can go
// separately.
#include "Registry/ApiError.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

using Detail::unknown_endpoint;

// ---- source releases ----

HttpResponse RegistryService::route_release_get_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_release_publish_locked(const ApiRequest&) { return unknown_endpoint(); }

// ---- binary variants ----

HttpResponse RegistryService::route_binary_list_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_variant_get_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_variant_publish_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_variant_yank_locked(const ApiRequest&) { return unknown_endpoint(); }

// ---- downloads ----

HttpResponse RegistryService::route_release_download_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_variant_download_locked(const ApiRequest&) { return unknown_endpoint(); }

// ---- end ----

}  // namespace Zarn::Build::Registry
