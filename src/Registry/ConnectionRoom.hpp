// ConnectionRoom: who may take a connection slot and who must give one up. Accepted connections wait
// unread until the table and their address's share have room; an occupant gives way to a waiting
// connection only once it is late with its head, its body has stalled or comes too slowly to be
// complete in the time a body may take while others wait, or the reader of its answer has stalled or
// reads too slowly. A request whose body waits for memory cannot send and is never late: it may only
// be sent away with an answer.
//   WaitingRoom room(places, share);
//   if (!line.holds_back(room.full(), now)) room.arrive(id, peer);   // else leave it in the backlog
//   while (table_has_room()) { auto next = room.next(); if (!next) break; room.admit(*next); open(*next); }
//   while (auto gone = room.overflow()) close_waiting(*gone);
//   if (gives_way_from(occupant, rules) <= now) close(occupant);   // only while someone waits for its room
//   if (auto leaver = first_waiter_to_leave(parked, rules); leaver && leaver->from <= now) answer_busy(leaver->id);
//   room.closed(peer);
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zarn::Build::Registry::Detail {

using RoomClock = std::chrono::steady_clock;

// What an occupant of a slot is doing, as far as giving way goes.
enum class OccupantPhase : std::uint8_t {
    Head,  // its request head is not complete yet
    Body,  // its head is complete and its body is being read into the memory granted for it
    // Its head is complete and its body waits for memory: it never gives way by the time rules, as it
    // is the server that does not read it.
    AwaitingMemory,
    Sending,  // its answer is being written
    Served,   // its request is with the handler, or its answer is sent: it never gives way
};

// How far a body has come since it was granted memory to be read into.
struct BodyPace {
    RoomClock::time_point granted{};
    RoomClock::time_point deadline{};  // when the request must be complete
    std::uint64_t received = 0;        // bytes read since the grant
    std::uint64_t expected = 0;        // bytes still to come at the grant
};

// How far an answer has come since it began to be written.
struct SendPace {
    RoomClock::time_point started{};
    std::uint64_t delivered = 0;  // bytes its reader has acknowledged
};

// How long `bytes` take at `bytes_per_second`; zero for a rate of 0.
[[nodiscard]] RoomClock::duration time_for(std::uint64_t bytes, std::uint64_t bytes_per_second) noexcept;

struct Occupant {
    OccupantPhase phase = OccupantPhase::Served;
    // Head: when it got its slot. Body: when its body last brought a byte (its head's end when none
    // yet, or the grant of memory to read it). Sending: when its reader last took a byte (the
    // answer's start when none yet). AwaitingMemory: its head's end.
    RoomClock::time_point since{};
    // Body: its pace once granted memory; none while it waits for memory.
    std::optional<BodyPace> pace{};
    // Sending: how far its answer has come.
    std::optional<SendPace> sent{};
};

struct RoomRules {
    // A client sends its head at once; two seconds cover a slow network's round trips and a busy
    // client, while a trickled head cannot keep a slot from those waiting for one.
    std::chrono::milliseconds head_grace{2000};
    // A body that brings no byte for as long has stalled; a body waiting for memory keeps its slot at
    // least as long before it may be sent away for a waiting connection.
    std::chrono::milliseconds body_stall{2000};
    // A granted body that, at its average rate since the grant, would not be complete within the
    // time a body may take while others wait is behind; it gives way only once this long after its
    // grant, so that a slow start is forgiven.
    std::chrono::milliseconds pace_grace{5000};
    // A reader that takes no byte of its answer for as long has stalled. With nobody waiting for its
    // slot it may pause far longer (a client limiting its rate reads ahead, then stops).
    std::chrono::milliseconds send_stall{60000};
    // An answer whose reader, once this long after its start, has averaged less than
    // `min_send_bytes_per_second` is too slow (0: no rate rule).
    std::chrono::milliseconds send_grace{60000};
    std::uint64_t min_send_bytes_per_second = 8192;
    // The time a body may take while others wait: this much, and its length at the rate below (but
    // never past its own deadline). 32 MiB may take 62 s: an upload at 1 MB/s (33.5 s) keeps its
    // memory even after a silent start of 2 s, while one holding it at half that pace gives way
    // within about a minute.
    std::chrono::milliseconds pace_base{30000};
    std::uint64_t pace_bytes_per_second = 1048576;
};

// The moment from which `occupant` gives way to a waiting connection (for a slot or for body memory);
// time_point::max() for never.
[[nodiscard]] RoomClock::time_point gives_way_from(const Occupant& occupant, const RoomRules& rules) noexcept;

// The moment from which a granted body is behind, should no more of it come: when the share of the
// time it may take while others wait (from the grant, `pace_base` and its bytes at
// `pace_bytes_per_second`, at most until its deadline) that has passed exceeds the share of the
// expected bytes received, but not before the grace.
[[nodiscard]] RoomClock::time_point behind_from(const BodyPace& pace, const RoomRules& rules) noexcept;

// The moment from which an answer's reader is too slow, should it take no more: when the bytes it
// took, at the least rate, no longer cover the time since the answer began, but not before the grace.
[[nodiscard]] RoomClock::time_point too_slow_from(const SendPace& pace, const RoomRules& rules) noexcept;

// Whether newcomers stay in the listen backlog. While every waiting place is taken and the line
// moves, they wait there, so that a burst is answered in full. The line moves only when a connection
// that waited is let in: one let in on its arrival does not count, so that nobody's own arrivals
// keep the line counted as moving. Once it has stood still for the stall time, newcomers are taken
// at once (the busiest address giving up its newest waiter for them) until it moves again.
class LineStall {
  public:
    explicit LineStall(RoomClock::duration stall) noexcept : stall_(stall) {}

    // Asked whenever a newcomer could be taken: `full` when every waiting place is taken.
    [[nodiscard]] bool holds_back(bool full, RoomClock::time_point now) noexcept;
    // A connection that waited was let in.
    void moved() noexcept { full_since_ = RoomClock::time_point::max(); }
    // When newcomers held back are to be taken although the line has not moved; max() when none are
    // held back, or they are taken already.
    [[nodiscard]] RoomClock::time_point releases_at(RoomClock::time_point now) const noexcept;

  private:
    RoomClock::duration stall_;
    // Since when every place has been taken without the line moving.
    RoomClock::time_point full_since_ = RoomClock::time_point::max();
};

// An occupant whose body waits for memory.
struct MemoryWaiter {
    std::uint64_t id = 0;  // ids rise with arrival
    std::string_view peer;
    RoomClock::time_point since{};  // when it began to wait
};

struct Leaver {
    RoomClock::time_point from{};
    std::uint64_t id = 0;
};

// The body waiting for memory that is sent away first, with an answer, when a connection waits for
// its slot: the newest of the peer with the most waiting (a tie goes against the peer whose newest
// came last), once it has waited `body_stall`; none when nobody waits for memory. One address's
// queued uploads cannot keep others out, and an address with one upload is the last to leave.
[[nodiscard]] std::optional<Leaver> first_waiter_to_leave(std::span<const MemoryWaiter> waiters,
                                                          const RoomRules& rules);

// Accepted connections that wait for a slot, and the slots each peer address holds. Connection ids
// rise with arrival. Not thread-safe: the I/O loop owns it.
class WaitingRoom {
  public:
    WaitingRoom(std::uint32_t places, std::uint32_t share_per_peer);

    // Queues connection `id` from `peer`.
    void arrive(std::uint64_t id, std::string_view peer);
    // While more connections wait than there are places, the one that gives its place up: the
    // newest of the peer with the most waiting. Asked after admitting what there was room for.
    [[nodiscard]] std::optional<std::uint64_t> overflow();
    // The next to be let in: of the peers holding fewer slots than their share, the front connection
    // of the one holding fewest, so that the peers waiting share the slots that come free whatever
    // their arrivals; among equals, the longest waiting.
    [[nodiscard]] std::optional<std::uint64_t> next() const;
    // Takes `id`, as returned by next(), out of the line and counts a slot for its peer.
    void admit(std::uint64_t id);
    // A slot of `peer` came free.
    void closed(std::string_view peer);
    // Peers holding their whole share while connections of theirs wait.
    [[nodiscard]] std::vector<std::string> crowded_peers() const;
    // Empties the line, returning the waiting ids.
    [[nodiscard]] std::vector<std::uint64_t> clear();

    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }
    // Every place is taken: a newcomer would make one connection give its place up.
    [[nodiscard]] bool full() const noexcept { return waiting_ >= places_; }
    [[nodiscard]] std::uint32_t slots_of(std::string_view peer) const;

  private:
    struct Peer {
        std::uint32_t slots = 0;
        std::deque<std::uint64_t> line;  // oldest first
    };
    using Peers = std::map<std::string, Peer, std::less<>>;

    Peers::iterator peer_of(std::string_view peer);
    void unlist(Peers::iterator peer);
    void list(Peers::iterator peer);

    std::uint32_t places_;
    std::uint32_t share_;
    std::size_t waiting_ = 0;
    Peers peers_;
    std::map<std::uint64_t, std::string> ready_;                     // front id of each peer with room under its share
    std::set<std::pair<std::uint32_t, std::uint64_t>> ready_order_;  // (slots held, front id) of the same
    std::set<std::pair<std::size_t, std::uint64_t>> crowd_;          // (waiting, newest id) of each peer with any
    std::map<std::uint64_t, std::string> newest_;                    // newest id -> peer, for crowd_
    std::set<std::string, std::less<>> crowded_;
};

}  // namespace Zarn::Build::Registry::Detail
