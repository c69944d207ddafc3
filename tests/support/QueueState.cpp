// The queue state a listing must show, rendered key by key.
#include "support/QueueState.hpp"

#include "Zarn/Build/Util/Json.hpp"

namespace ZarnTest {

std::string queue_state_key_by_key(const Zarn::Build::Registry::ActionQueue& queue) {
    using namespace Zarn::Build::Util;
    return JsonObject()
               .add_raw("pending", json_array(queue.free_keys()))
               .add_raw("leased", json_array(queue.leased_queued_keys()))
               .str() +
           "\n";
}

}  // namespace ZarnTest
