// The catch-up of the audit trail at start: which of the saved window's entries the trail lacks, and
// the number that the next entry follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry::Detail {

struct TrailCatchUp {
    // The indexes of the window's entries that are appended to the trail, in order.
    std::vector<std::size_t> unwritten;
    // The largest number that the trail's end or the window holds: the next entry takes the one after.
    std::uint64_t last_sequence = 0;
};

// `trail_end`: the entries of the trail's last lines, oldest first, torn lines left out. Numbered
// entries are matched by number alone: the window's entries numbered after the trail's largest number
// are the ones a run stopped between a save and its trail write left out. Only when neither side
// carries a number (a document and a trail written before entries were numbered) is the trail's end
// looked for in the window by content, and by timestamp when it is not there. No number is appended
// twice: of unwritten entries that share a number (a hand-edited document), only the first is.
[[nodiscard]] TrailCatchUp plan_trail_catch_up(const std::vector<AuditEntry>& trail_end,
                                               const std::deque<AuditEntry>& window);

}  // namespace Zarn::Build::Registry::Detail
