// BodyBudget: the memory that request bodies may take at once across all connections, and each peer
// address's share of it.
//   BodyBudget budget(4 * max_body, max_body);
//   if (budget.request(id, peer, length)) read_body(id);   // else it waits in line
//   for (std::uint64_t granted : budget.release(id)) read_body(granted);
//   if (budget.waiting_for_room() || budget.peers_over_share().contains(peer)) ...  // a holder may give way
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// Requests are granted in arrival order, except that a request whose peer would go past its share
// is passed over until that peer returns some: one address cannot hold the memory others need.
// Not thread-safe: the I/O loop owns it.
class BodyBudget {
  public:
    BodyBudget(std::uint64_t total_bytes, std::uint64_t share_per_peer);

    // Asks room for `bytes` of body for connection `id` from `peer`: true when granted at once,
    // otherwise the request waits in line. One request per id until it is released.
    [[nodiscard]] bool request(std::uint64_t id, std::string_view peer, std::uint64_t bytes);
    // Returns what `id` holds or withdraws its waiting request (nothing for an unknown id); the ids
    // granted with the room that came back, in arrival order.
    [[nodiscard]] std::vector<std::uint64_t> release(std::uint64_t id);

    [[nodiscard]] std::uint64_t in_use() const noexcept { return in_use_; }
    [[nodiscard]] std::uint64_t held_by(std::string_view peer) const;
    [[nodiscard]] std::size_t waiting() const noexcept { return line_.size(); }
    // Whether a request within its peer's share waits for overall room, which memory returned by any
    // peer may let through.
    [[nodiscard]] bool waiting_for_room() const;
    // Peers with a request waiting past their share, which only memory of their own lets through.
    [[nodiscard]] std::set<std::string, std::less<>> peers_over_share() const;

  private:
    struct Request {
        std::string peer;
        std::uint64_t bytes = 0;
        std::uint64_t turn = 0;  // arrival order; 0 once granted
    };

    [[nodiscard]] bool within_share(const Request& request) const;
    void grant(Request& request);
    // Grants what the line allows now; the ids granted, in arrival order.
    std::vector<std::uint64_t> grant_in_turn();

    std::uint64_t total_;
    std::uint64_t share_;
    std::uint64_t in_use_ = 0;
    std::uint64_t next_turn_ = 1;
    std::unordered_map<std::uint64_t, Request> requests_;
    std::map<std::uint64_t, std::uint64_t> line_;  // turn -> id of each waiting request
    std::map<std::string, std::uint64_t, std::less<>> held_;
};

}  // namespace Zarn::Build::Registry::Detail
