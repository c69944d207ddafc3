// Routes whose groups are not built yet: each answers as an unknown endpoint (static assets: "asset
// not found"), so that the route table is complete. A group that gets built defines its routes in
// its own source file and deletes its block here; the blocks are kept apart so that they can go
// separately.
#include "Registry/ApiError.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

using Detail::unknown_endpoint;


// ---- end ----

}  // namespace Zarn::Build::Registry
