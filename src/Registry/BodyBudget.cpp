// Grants of body memory, fairly between peers and within each peer's share.
#include "Registry/BodyBudget.hpp"

#include <algorithm>
#include <tuple>

namespace Zarn::Build::Registry::Detail {

// The share is kept between 1 and the total, the total winning when it is 0. So a request within
// its peer's share fits at the latest once everything else has been returned.
BodyBudget::BodyBudget(std::uint64_t total_bytes, std::uint64_t share_per_peer)
    : total_(total_bytes), share_(std::min(std::max<std::uint64_t>(share_per_peer, 1), total_bytes)) {}

std::uint64_t BodyBudget::held_by(std::string_view peer) const {
    auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second.held;
}

// Held bytes are capped at the share before subtracting, so the unsigned difference cannot wrap.
// With a share of 100 and 70 held, 30 more pass and 31 do not.
bool BodyBudget::within_share(const Peer& peer, std::uint64_t bytes) const {
    return bytes <= share_ - std::min(share_, peer.held);
}

void BodyBudget::tidy(Peers::iterator peer) {
    if (peer->second.held == 0 && peer->second.line.empty()) peers_.erase(peer);
}

// A body larger than the whole share is never granted; it stays in line until release() withdraws
// it.
bool BodyBudget::request(std::uint64_t id, std::string_view peer, std::uint64_t bytes) {
    auto [placed, fresh] = requests_.try_emplace(id, Request{std::string(peer), bytes, 0});
    // A repeated id changes nothing: its new peer and size are ignored, and the answer tells
    // whether the first request has been granted.
    if (!fresh) return placed->second.turn == 0;
    Request& request = placed->second;
    request.turn = next_turn_++;
    auto waiting = peers_.find(peer);
    if (waiting == peers_.end()) waiting = peers_.emplace(std::string(peer), Peer{}).first;
    waiting->second.line.emplace(request.turn, id);
    ++waiting_;
    // Only this request can be new to the line: the others were granted whatever they could be.
    return !grant_in_turn().empty();
}

std::vector<std::uint64_t> BodyBudget::release(std::uint64_t id) {
    auto found = requests_.find(id);
    if (found == requests_.end()) return {};
    const Request request = std::move(found->second);
    requests_.erase(found);
    auto peer = peers_.find(request.peer);
    // A peer granted only empty bodies may be forgotten already, by the release of another of them.
    if (peer == peers_.end()) return {};
    // A nonzero turn means still waiting, so its bytes were never counted as held or in use.
    if (request.turn != 0) {
        // The withdrawn request may have been the one holding back the others.
        peer->second.line.erase(request.turn);
        --waiting_;
        tidy(peer);
        return grant_in_turn();
    }
    if (request.bytes == 0) {
        tidy(peer);
        return {};  // gave nothing back
    }
    in_use_ -= request.bytes;
    peer->second.held -= request.bytes;
    // Drawn from the same counter as the turns, so next_in_turn() can compare the two.
    peer->second.returned = next_turn_++;
    tidy(peer);
    return grant_in_turn();
}

bool BodyBudget::waiting_for_room() const {
    return std::ranges::any_of(peers_, [this](const auto& entry) {
        const Peer& peer = entry.second;
        return std::ranges::any_of(
            peer.line, [&](const auto& turn) { return within_share(peer, requests_.at(turn.second).bytes); });
    });
}

std::set<std::string, std::less<>> BodyBudget::peers_over_share() const {
    std::set<std::string, std::less<>> over;
    for (const auto& [name, peer] : peers_) {
        const bool past = std::ranges::any_of(
            peer.line, [&](const auto& turn) { return !within_share(peer, requests_.at(turn.second).bytes); });
        if (past) over.insert(name);
    }
    return over;
}

std::optional<std::uint64_t> BodyBudget::next_in_turn() const {
    std::optional<std::uint64_t> next;
    std::tuple<std::uint64_t, std::uint64_t> best{};
    for (const auto& [name, peer] : peers_) {
        // The line is ordered by turn, so the first match is the oldest.
        const auto oldest = std::ranges::find_if(
            peer.line, [&](const auto& turn) { return within_share(peer, requests_.at(turn.second).bytes); });
        if (oldest == peer.line.end()) continue;
        // Turns are never shared, so no two peers tie.
        const std::tuple<std::uint64_t, std::uint64_t> standing{peer.held, std::max(oldest->first, peer.returned)};
        // The smaller pair wins, bytes held first. If two peers hold 0, one with turn 5 that
        // returned memory at 9 stands at 9 and goes after one with turn 7 that returned none.
        if (next && standing >= best) continue;
        best = standing;
        next = oldest->second;
    }
    return next;
}

void BodyBudget::grant(std::uint64_t id) {
    Request& request = requests_.at(id);
    Peer& peer = peers_.find(request.peer)->second;
    // Needs the turn as key, so it comes before the turn is cleared.
    peer.line.erase(request.turn);
    --waiting_;
    request.turn = 0;
    in_use_ += request.bytes;
    peer.held += request.bytes;
}

std::vector<std::uint64_t> BodyBudget::grant_in_turn() {
    std::vector<std::uint64_t> granted;
    while (const std::optional<std::uint64_t> next = next_in_turn()) {
        // Stops instead of trying the next peer: with 30 bytes free and 40 wanted by the one in
        // turn, a request for 10 behind it waits too.
        if (requests_.at(*next).bytes > total_ - in_use_) break;
        grant(*next);
        granted.push_back(*next);
    }
    return granted;
}

}  // namespace Zarn::Build::Registry::Detail
