// The process-wide system clock instance.
#include "Zarn/Time/MonotonicClock.hpp"

namespace Zarn::Time {

SystemMonotonicClock& SystemMonotonicClock::instance() {
    static SystemMonotonicClock clock;
    return clock;
}

}  // namespace Zarn::Time
