// Routes whose groups are not built yet: each answers as an unknown endpoint (static assets: "asset
// not found"), so that the route table is complete. A group that gets built defines its routes in
// its own source file and deletes its block here; the blocks are kept apart so that they can go
// separately.
#include "Registry/ApiError.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

using Detail::unknown_endpoint;

// ---- content-addressed store ----

HttpResponse RegistryService::route_cas_get_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_cas_put_locked(const ApiRequest&) { return unknown_endpoint(); }

// ---- workers, queue and actions ----

HttpResponse RegistryService::route_worker_register_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_worker_list_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_worker_heartbeat_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_queue_list_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_queue_enqueue_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_queue_lease_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_action_lease_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_action_renew_locked(const ApiRequest&) { return unknown_endpoint(); }
HttpResponse RegistryService::route_action_result_locked(const ApiRequest&) { return unknown_endpoint(); }

// ---- end ----

}  // namespace Zarn::Build::Registry
