// The request frame: what happens to every request before a route takes it.
#include "Registry/JsonObject.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

namespace {

bool is_api_path(std::string_view path) { return path.size() >= 5 && path.starts_with("/api/"); }

HttpResponse unknown_endpoint() { return HttpResponse::error_json(404, "not_found", "unknown API endpoint"); }

HttpResponse health() {
    return HttpResponse::json(200, Detail::JsonObject().add("status", "ok").add("schema_version", 1).str() + "\n");
}

}  // namespace

HttpResponse RegistryService::handle_request(const HttpRequest& request) {
    if (!is_api_path(request.path)) return unknown_endpoint();

    std::lock_guard hold(mutex);
    if (request.method == "GET" && request.path == "/api/v1/health") return health();
    return unknown_endpoint();
}

}  // namespace Zarn::Build::Registry
