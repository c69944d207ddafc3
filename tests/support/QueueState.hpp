// The queue state a listing must show, rendered key by key from the queue's two lists.
#pragma once

#include <string>

#include "Zarn/Build/Registry/ActionQueue.hpp"

namespace ZarnTest {

// {"pending":[...],"leased":[...]} and a newline, one text per key, joined: the plain rendering
// that every faster one must match byte for byte.
[[nodiscard]] std::string queue_state_key_by_key(const Zarn::Build::Registry::ActionQueue& queue);

}  // namespace ZarnTest
