// Grants of body memory in arrival order within each peer's share.
#include "Registry/BodyBudget.hpp"

#include <algorithm>

namespace Zarn::Build::Registry::Detail {

BodyBudget::BodyBudget(std::uint64_t total_bytes, std::uint64_t share_per_peer)
    : total_(total_bytes), share_(std::min(std::max<std::uint64_t>(share_per_peer, 1), total_bytes)) {}

std::uint64_t BodyBudget::held_by(std::string_view peer) const {
    auto found = held_.find(peer);
    return found == held_.end() ? 0 : found->second;
}

bool BodyBudget::within_share(const Request& request) const {
    return request.bytes <= share_ - std::min(share_, held_by(request.peer));
}

void BodyBudget::grant(Request& request) {
    request.turn = 0;
    // A peer is listed only while it holds bytes, so that its last release finds its entry.
    if (request.bytes == 0) return;
    in_use_ += request.bytes;
    auto held = held_.find(request.peer);
    if (held == held_.end()) held = held_.emplace(request.peer, 0).first;
    held->second += request.bytes;
}

bool BodyBudget::request(std::uint64_t id, std::string_view peer, std::uint64_t bytes) {
    auto [placed, fresh] = requests_.try_emplace(id, Request{std::string(peer), bytes, 0});
    if (!fresh) return placed->second.turn == 0;
    Request& request = placed->second;
    request.turn = next_turn_++;
    line_.emplace(request.turn, id);
    // Only this request can be new to the line: the others were granted whatever they could be.
    return !grant_in_turn().empty();
}

std::vector<std::uint64_t> BodyBudget::release(std::uint64_t id) {
    auto found = requests_.find(id);
    if (found == requests_.end()) return {};
    const Request request = std::move(found->second);
    requests_.erase(found);
    if (request.turn != 0) {
        // The withdrawn request may have been the one holding back those behind it.
        line_.erase(request.turn);
        return grant_in_turn();
    }
    if (request.bytes == 0) return {};  // gave nothing back
    in_use_ -= request.bytes;
    auto held = held_.find(request.peer);
    held->second -= request.bytes;
    if (held->second == 0) held_.erase(held);
    return grant_in_turn();
}

bool BodyBudget::waiting_for_room() const {
    return std::ranges::any_of(line_, [this](const auto& turn) { return within_share(requests_.at(turn.second)); });
}

std::set<std::string, std::less<>> BodyBudget::peers_over_share() const {
    std::set<std::string, std::less<>> peers;
    for (const auto& [turn, id] : line_) {
        const Request& waiting = requests_.at(id);
        if (!within_share(waiting)) peers.insert(waiting.peer);
    }
    return peers;
}

std::vector<std::uint64_t> BodyBudget::grant_in_turn() {
    // Waiting requests go in arrival order; one past its peer's share is passed over, but one that
    // only waits for overall room holds back those behind it, so a large body is not starved by
    // small ones.
    std::vector<std::uint64_t> granted;
    for (auto turn = line_.begin(); turn != line_.end();) {
        Request& waiting = requests_.at(turn->second);
        if (!within_share(waiting)) {
            ++turn;
            continue;
        }
        if (waiting.bytes > total_ - in_use_) break;
        grant(waiting);
        granted.push_back(turn->second);
        turn = line_.erase(turn);
    }
    return granted;
}

}  // namespace Zarn::Build::Registry::Detail
