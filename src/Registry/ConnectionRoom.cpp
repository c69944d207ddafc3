// The rule of giving way and the line of connections waiting for a slot.
#include "Registry/ConnectionRoom.hpp"

#include <algorithm>
#include <map>

namespace Zarn::Build::Registry::Detail {

RoomClock::duration time_for(std::uint64_t bytes, std::uint64_t bytes_per_second) noexcept {
    // A rate of zero grants no time instead of dividing by zero.
    if (bytes_per_second == 0) return RoomClock::duration::zero();
    // Whole seconds and the rest apart, so that no product overflows; a day bounds any body's time.
    constexpr std::uint64_t kDay = 86400;
    const std::uint64_t seconds = bytes / bytes_per_second;
    if (seconds >= kDay) return std::chrono::hours(24);
    const auto rest = std::chrono::duration_cast<RoomClock::duration>(std::chrono::duration<long double>(
        static_cast<long double>(bytes % bytes_per_second) / static_cast<long double>(bytes_per_second)));
    // 2500 bytes at 1000 a second give 2 whole seconds plus a rest of 0.5.
    return std::chrono::seconds(seconds) + rest;
}

// The moment an upload falls behind is the share of its allowed time that matches the share of its
// bytes received. With 250 of 1000 bytes in and 40 seconds allowed, that is 10 seconds after the
// grant, or the grace if longer. A complete body is never behind, and that first check also keeps
// an expected size of 0 out of the division.
RoomClock::time_point behind_from(const BodyPace& pace, const RoomRules& rules) noexcept {
    if (pace.received >= pace.expected) return RoomClock::time_point::max();
    const RoomClock::duration shared = rules.pace_base + time_for(pace.expected, rules.pace_bytes_per_second);
    // The allowed time is the shorter of the time up to the deadline and the time the size earns;
    // a deadline before the grant counts as zero, not as negative time.
    const RoomClock::duration allowed =
        std::min(std::max(pace.deadline - pace.granted, RoomClock::duration::zero()), shared);
    // received / expected of the allowed time; below 1, so the product stays within the allowed time.
    const long double done = static_cast<long double>(pace.received) / static_cast<long double>(pace.expected);
    const auto on_schedule =
        RoomClock::duration(static_cast<RoomClock::rep>(static_cast<long double>(allowed.count()) * done));
    return pace.granted + std::max<RoomClock::duration>(rules.pace_grace, on_schedule);
}

// The result is the earliest moment at which this connection may be made to give way, with
// time_point::max() standing for never. Where a pace is known, the stall limit and the pace limit
// both apply and the earlier one wins.
RoomClock::time_point gives_way_from(const Occupant& occupant, const RoomRules& rules) noexcept {
    switch (occupant.phase) {
        case OccupantPhase::Head: return occupant.since + rules.head_grace;
        case OccupantPhase::Body: {
            const RoomClock::time_point stalled = occupant.since + rules.body_stall;
            return occupant.pace ? std::min(stalled, behind_from(*occupant.pace, rules)) : stalled;
        }
        case OccupantPhase::Sending: {
            const RoomClock::time_point stalled = occupant.since + rules.send_stall;
            return occupant.sent ? std::min(stalled, too_slow_from(*occupant.sent, rules)) : stalled;
        }
        case OccupantPhase::AwaitingMemory:
        case OccupantPhase::Served: return RoomClock::time_point::max();
    }
    return RoomClock::time_point::max();
}

// Each delivered byte moves this moment later: at a least rate of 1000 bytes a second, 60000 bytes
// delivered allow 60 seconds from the start. A least rate of zero turns the rule off.
RoomClock::time_point too_slow_from(const SendPace& pace, const RoomRules& rules) noexcept {
    if (rules.min_send_bytes_per_second == 0) return RoomClock::time_point::max();
    // Past the grace, the answer may take as long as its bytes so far need at the least rate.
    const long double seconds =
        static_cast<long double>(pace.delivered) / static_cast<long double>(rules.min_send_bytes_per_second);
    // The cap keeps the cast in range: 1e9 seconds are 1e18 nanoseconds, which still fit a signed
    // 64-bit count.
    const auto earned =
        std::chrono::duration_cast<RoomClock::duration>(std::chrono::duration<long double>(std::min(seconds, 1e9L)));
    return pace.started + std::max<RoomClock::duration>(rules.send_grace, earned);
}

// Holding back lasts for one stall period from the first call that finds the line full. After that
// the answer is false even while it stays full, until a call with `full` false resets the clock.
bool LineStall::holds_back(bool full, RoomClock::time_point now) noexcept {
    if (!full) {
        full_since_ = RoomClock::time_point::max();
        return false;
    }
    // Only the first full call sets the start, so repeated calls do not extend the period.
    if (full_since_ == RoomClock::time_point::max()) full_since_ = now;
    return now - full_since_ < stall_;
}

// A moment already reached is reported as max, like a line that is not full, so a returned time
// always lies ahead of `now`.
RoomClock::time_point LineStall::releases_at(RoomClock::time_point now) const noexcept {
    if (full_since_ == RoomClock::time_point::max()) return RoomClock::time_point::max();
    const RoomClock::time_point released = full_since_ + stall_;
    return released > now ? released : RoomClock::time_point::max();
}

// The peer with the most waiters gives up its newest, judged by the highest id. If A waits with 1
// and 4 and B with 2 and 3, the counts tie and 4 leaves, once it has waited for body_stall.
std::optional<Leaver> first_waiter_to_leave(std::span<const MemoryWaiter> waiters, const RoomRules& rules) {
    struct Count {
        std::size_t waiting = 0;
        const MemoryWaiter* newest = nullptr;
    };
    std::map<std::string_view, Count> peers;
    for (const MemoryWaiter& waiter : waiters) {
        Count& count = peers[waiter.peer];
        ++count.waiting;
        if (!count.newest || waiter.id > count.newest->id) count.newest = &waiter;
    }
    const Count* leaving = nullptr;
    for (const auto& [peer, count] : peers) {
        if (!leaving || count.waiting > leaving->waiting ||
            (count.waiting == leaving->waiting && count.newest->id > leaving->newest->id))
            leaving = &count;
    }
    if (!leaving) return std::nullopt;
    return Leaver{leaving->newest->since + rules.body_stall, leaving->newest->id};
}

// Both limits are at least one: with a share of zero no peer could ever be listed as ready.
WaitingRoom::WaitingRoom(std::uint32_t places, std::uint32_t share_per_peer)
    : places_(std::max<std::uint32_t>(places, 1)), share_(std::max<std::uint32_t>(share_per_peer, 1)) {}

WaitingRoom::Peers::iterator WaitingRoom::peer_of(std::string_view peer) {
    auto found = peers_.find(peer);
    if (found == peers_.end()) found = peers_.emplace(std::string(peer), Peer{}).first;
    return found;
}

// Every index entry of a peer is taken out before it changes and put back after, so that the
// indexes never hold a stale front, count or crowding.
void WaitingRoom::unlist(Peers::iterator peer) {
    // The keys to erase are worked out from the current line and slots, so this must run before
    // either changes. Erasing from an index that lacks the peer does nothing.
    const Peer& state = peer->second;
    if (state.line.empty()) return;
    ready_.erase(state.line.front());
    ready_order_.erase({state.slots, state.line.front()});
    crowd_.erase({state.line.size(), state.line.back()});
    newest_.erase(state.line.back());
    crowded_.erase(peer->first);
}

void WaitingRoom::list(Peers::iterator peer) {
    const Peer& state = peer->second;
    if (state.line.empty()) {
        // A peer with no one waiting and no slots is forgotten, so the iterator must not be used
        // after list().
        if (state.slots == 0) peers_.erase(peer);
        return;
    }
    // A peer at its share stays out of both ready indexes, so next() and admit() pass it over
    // until closed() frees a slot.
    if (state.slots < share_) {
        ready_.emplace(state.line.front(), peer->first);
        ready_order_.emplace(state.slots, state.line.front());
    } else {
        crowded_.insert(peer->first);
    }
    crowd_.emplace(state.line.size(), state.line.back());
    newest_.emplace(state.line.back(), peer->first);
}

// Ids must be unique and rising, as the back of a line is taken for its newest. The room may go
// over its places here; overflow() brings it back.
void WaitingRoom::arrive(std::uint64_t id, std::string_view peer) {
    auto arriving = peer_of(peer);
    unlist(arriving);
    arriving->second.line.push_back(id);
    ++waiting_;
    list(arriving);
}

// One call removes at most one connection, the newest of the longest line, and the caller gets its
// id.
std::optional<std::uint64_t> WaitingRoom::overflow() {
    if (waiting_ <= places_) return std::nullopt;

    // Ties go to the peer whose newest came last, so a newcomer never displaces an equal.
    const std::uint64_t newest = crowd_.rbegin()->second;
    auto crowding = peers_.find(newest_.at(newest));
    unlist(crowding);
    crowding->second.line.pop_back();
    --waiting_;
    list(crowding);
    return newest;
}

// The peer with the fewest slots goes first, then the lowest front id: a peer with no slots and
// front 9 comes before one with 2 slots and front 3. Nothing is removed until admit().
std::optional<std::uint64_t> WaitingRoom::next() const {
    if (ready_order_.empty()) return std::nullopt;
    return ready_order_.begin()->second;
}

void WaitingRoom::admit(std::uint64_t id) {
    // Only the front of a line whose peer is below its share is found here; other ids are ignored.
    auto ready = ready_.find(id);
    if (ready == ready_.end()) return;
    auto peer = peers_.find(ready->second);
    unlist(peer);
    peer->second.line.pop_front();
    --waiting_;
    ++peer->second.slots;
    list(peer);
}

void WaitingRoom::closed(std::string_view name) {
    auto peer = peers_.find(name);
    // Without the check for zero the unsigned slot count would wrap around.
    if (peer == peers_.end() || peer->second.slots == 0) return;
    unlist(peer);
    --peer->second.slots;
    list(peer);
}

std::vector<std::string> WaitingRoom::crowded_peers() const { return {crowded_.begin(), crowded_.end()}; }

// Everyone waiting is dropped, but peers that hold slots stay, so that closed() can still count
// them down. The ids come out grouped by peer, not in order of arrival.
std::vector<std::uint64_t> WaitingRoom::clear() {
    std::vector<std::uint64_t> ids;
    ids.reserve(waiting_);
    for (auto peer = peers_.begin(); peer != peers_.end();) {
        // This comes before the line is cleared, because it reads the front and back of the line.
        unlist(peer);
        ids.insert(ids.end(), peer->second.line.begin(), peer->second.line.end());
        peer->second.line.clear();
        peer = peer->second.slots == 0 ? peers_.erase(peer) : std::next(peer);
    }
    waiting_ = 0;
    return ids;
}

std::uint32_t WaitingRoom::slots_of(std::string_view peer) const {
    auto found = peers_.find(peer);
    // Idle peers have no entry, so an unknown name means zero slots.
    return found == peers_.end() ? 0 : found->second.slots;
}

}  // namespace Zarn::Build::Registry::Detail
