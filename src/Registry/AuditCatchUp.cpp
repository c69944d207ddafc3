// The catch-up of the audit trail at start, as a rule on entries: no file is read here.
#include "Registry/AuditCatchUp.hpp"

#include <algorithm>

namespace Zarn::Build::Registry::Detail {

namespace {

template <typename Entries>
std::uint64_t largest_sequence(const Entries& entries) {
    std::uint64_t largest = 0;
    for (const AuditEntry& entry : entries) largest = std::max(largest, entry.sequence);
    return largest;
}

// Where the window's entries that the trail lacks begin, for entries without numbers. The trail's last
// entries are looked for at the latest place in the window where they all match (fewer of them where the
// window starts sooner). With no such place the window holds only entries older than the trail's last one
// (it was saved before it) or only newer ones (the trail fell behind the whole window): the timestamps
// tell which.
std::size_t first_unwritten_by_content(const std::vector<AuditEntry>& written, const std::deque<AuditEntry>& window) {
    if (written.empty()) return 0;
    for (std::size_t end = window.size(); end > 0; --end) {
        const std::size_t compared = std::min(end, written.size());
        const auto from = window.begin() + static_cast<std::ptrdiff_t>(end - compared);
        if (std::equal(from, from + static_cast<std::ptrdiff_t>(compared),
                       written.end() - static_cast<std::ptrdiff_t>(compared))) {
            return end;
        }
    }
    const std::int64_t last = written.back().timestamp;
    std::size_t first = window.size();
    while (first > 0 && window[first - 1].timestamp > last) --first;
    return first;
}

}  // namespace

TrailCatchUp plan_trail_catch_up(const std::vector<AuditEntry>& trail_end, const std::deque<AuditEntry>& window) {
    const std::uint64_t written = largest_sequence(trail_end);
    const std::uint64_t saved = largest_sequence(window);
    TrailCatchUp plan{.unwritten = {}, .last_sequence = std::max(written, saved)};
    std::size_t first = window.size();
    if (written == 0 && saved == 0) {
        first = first_unwritten_by_content(trail_end, window);
        for (std::size_t index = first; index < window.size(); ++index) plan.unwritten.push_back(index);
        return plan;
    }
    // Numbered entries follow the unnumbered ones in increasing order; the unnumbered ones were caught up
    // by content when numbering began, or came with a restore and belong to the backup's trail.
    while (first > 0 && window[first - 1].sequence > written) --first;
    std::uint64_t last_appended = written;
    for (std::size_t index = first; index < window.size(); ++index) {
        if (window[index].sequence <= last_appended) continue;
        last_appended = window[index].sequence;
        plan.unwritten.push_back(index);
    }
    return plan;
}

}  // namespace Zarn::Build::Registry::Detail
