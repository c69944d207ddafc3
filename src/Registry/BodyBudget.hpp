// BodyBudget: the memory that request bodies may take at once across all connections, and each peer
// address's share of it.
//   BodyBudget budget(4 * max_body, max_body);
//   if (budget.request(id, peer, length)) read_body(id);   // else it waits in line
//   for (std::uint64_t granted : budget.release(id)) read_body(granted);
//   if (budget.waiting_for_room() || budget.peers_over_share().contains(peer)) ...  // a holder may give way
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// Memory that comes back goes to the peer holding the least and, among equals, waiting the longest:
// a peer waits from its oldest waiting request or from its last return of memory, whichever is later,
// so that many requests queued by one address do not stand ahead of everyone else's, and an address
// that just had its turn waits behind those that had none. Each peer's own requests go in arrival
// order, and one past its share is passed over until that peer returns some: one address cannot hold
// the memory others need. The peer whose turn it is holds back the others while its request waits
// for overall room, so that a large body is not starved by small ones.
// Not thread-safe: the I/O loop owns it.
class BodyBudget {
  public:
    BodyBudget(std::uint64_t total_bytes, std::uint64_t share_per_peer);

    // Asks room for `bytes` of body for connection `id` from `peer`: true when granted at once,
    // otherwise the request waits in line. One request per id until it is released.
    [[nodiscard]] bool request(std::uint64_t id, std::string_view peer, std::uint64_t bytes);
    // Returns what `id` holds or withdraws its waiting request (nothing for an unknown id); the ids
    // granted with the room that came back, in the order they were granted.
    [[nodiscard]] std::vector<std::uint64_t> release(std::uint64_t id);

    [[nodiscard]] std::uint64_t in_use() const noexcept { return in_use_; }
    [[nodiscard]] std::uint64_t held_by(std::string_view peer) const;
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }
    // Whether a request within its peer's share waits for overall room, which memory returned by any
    // peer may let through.
    [[nodiscard]] bool waiting_for_room() const;
    // Peers with a request waiting past their share, which only memory of their own lets through.
    [[nodiscard]] std::set<std::string, std::less<>> peers_over_share() const;

  private:
    struct Request {
        std::string peer;
        std::uint64_t bytes = 0;
        std::uint64_t turn = 0;  // when it came, on the budget's own count of events; 0 once granted
    };
    struct Peer {
        std::uint64_t held = 0;
        std::uint64_t returned = 0;                   // the turn of its last return of memory
        std::map<std::uint64_t, std::uint64_t> line;  // turn -> id of each waiting request
    };
    using Peers = std::map<std::string, Peer, std::less<>>;

    [[nodiscard]] bool within_share(const Peer& peer, std::uint64_t bytes) const;
    // The waiting request whose turn it is: each peer's oldest within its share, of the peer holding
    // the least and waiting the longest.
    [[nodiscard]] std::optional<std::uint64_t> next_in_turn() const;
    void grant(std::uint64_t id);
    // Grants what the line allows now; the ids granted, in that order.
    std::vector<std::uint64_t> grant_in_turn();
    // Forgets a peer that holds nothing and waits for nothing.
    void tidy(Peers::iterator peer);

    std::uint64_t total_;
    std::uint64_t share_;
    std::uint64_t in_use_ = 0;
    std::uint64_t next_turn_ = 1;
    std::size_t waiting_ = 0;
    std::unordered_map<std::uint64_t, Request> requests_;
    Peers peers_;
};

}  // namespace Zarn::Build::Registry::Detail
