// Fair shares of slots, waiting places, body storage, head bytes and shared answer budgets. The
// rules are stated in AdmissionRules.md (numbered there); each comment below says how its function
// applies its rule.
#include "Registry/Admission.hpp"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <limits>

namespace Zarn::Build::Registry::Detail {
namespace {

// A waiting connection whose request is in its socket may wait this many graces before it gives
// its place up, while its address's line moves: it will be served as soon as its address has a slot.
constexpr int kPromptWaitingGraces = 5;

// A body of any size may give way: the bound passed to `body_to_give` when none is asked.
constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();

// Whether a call for a known connection comes in the phase it belongs to; a call out of order is its
// caller's fault.
bool in_phase(bool known, bool expected) {
    assert(!known || expected);
    return known && expected;
}

}  // namespace

Admission::Admission(AdmissionRules rules) : rules_(rules) {
    rules_.slots = std::max<std::uint32_t>(rules_.slots, 1);
    rules_.slots_per_address = std::max<std::uint32_t>(rules_.slots_per_address, 1);
    rules_.waiting_places = std::max<std::uint32_t>(rules_.waiting_places, 1);
    rules_.progress_bytes = std::max<std::uint64_t>(rules_.progress_bytes, 1);
}

// When a crowded address's line stopped moving: since its oldest waiter came, or one was let in.
Admission::Time Admission::stuck_from(const Address& address) const {
    return std::max(entries_.at(*address.line.begin()).since, address.admitted);
}

// An address's place among those asking for room: what it holds or, holding none, the most it held
// at once lately; then (holding none) when it last held some; then its oldest asking body. Counting
// what it held lately keeps an address whose bodies come back whole one after another (its room
// free for an instant between two) from passing for a light one: it stays behind an address that
// holds a little of its first body. While an address holds some, what it holds alone decides, so
// overlapping bodies that came back one by one do not weigh on its next step.
Admission::Asking Admission::ask_of(const Held& bodies, std::string_view name) {
    const bool holds = bodies.bytes > 0;
    return Asking{holds ? bodies.bytes : bodies.lately, holds ? 0 : bodies.released, *bodies.line.begin(), name};
}

// An address that held none of a pool for the tenure is light again there.
void Admission::forget_lately(Held& bodies, Time now) const {
    if (bodies.bytes == 0 && bodies.emptied + rules_.tenure <= now) bodies.lately = 0;
}

void Admission::unlist(const Addresses::iterator& address) {
    const std::string_view name = address->first;
    const Address& held = address->second;
    if (!held.line.empty()) {
        ready_.erase({held.slots, *held.line.begin(), name});
        crowd_.erase({held.line.size(), held.admitted, *held.line.rbegin(), name});
        if (crowded_.erase(name) != 0) stuck_.erase({stuck_from(held), name});
    }
    holders_.erase({held.holding(), name});
    for (Pool pool = 0; pool < kPools; ++pool) {
        const Held& bodies = held.pools[pool];
        if (!bodies.line.empty()) {
            pools_[pool].ready.erase(ask_of(bodies, name));
            if (bodies.bytes == 0) --pools_[pool].askers_holding_none;
        }
        pools_[pool].holders.erase({bodies.bytes, name});
    }
    head_holders_.erase({held.head_bytes, name});
}

void Admission::relist(Addresses::iterator address) {
    const std::string_view name = address->first;
    const Address& held = address->second;
    if (!held.line.empty()) {
        if (held.slots < rules_.slots_per_address) {
            ready_.emplace(held.slots, *held.line.begin(), name);
        } else {
            crowded_.insert(name);
            stuck_.emplace(stuck_from(held), name);
        }
        crowd_.emplace(held.line.size(), held.admitted, *held.line.rbegin(), name);
    }
    if (held.holding() > 0) holders_.emplace(held.holding(), name);
    for (Pool pool = 0; pool < kPools; ++pool) {
        const Held& bodies = held.pools[pool];
        if (!bodies.line.empty()) {
            pools_[pool].ready.insert(ask_of(bodies, name));
            if (bodies.bytes == 0) ++pools_[pool].askers_holding_none;
        }
        if (bodies.bytes > 0) pools_[pool].holders.emplace(bodies.bytes, name);
    }
    if (held.head_bytes > 0) head_holders_.emplace(held.head_bytes, name);
    if (held.members == 0) addresses_.erase(address);
}

template <class Change>
void Admission::change(std::string_view name, Change&& apply) {
    auto address = addresses_.find(name);
    if (address == addresses_.end()) address = addresses_.try_emplace(std::string(name)).first;
    unlist(address);
    apply(address->second);
    relist(address);
}

Admission::Entry* Admission::find(Id id) {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

Admission::Address& Admission::address_of(const Entry& entry) { return addresses_.find(entry.address)->second; }

// Takes `entry` out of everything its phase put it in.
void Admission::depart(Id id, Entry& entry) {
    change(entry.address, [&](Address& address) {
        const Stamp stamp{entry.since, id};
        switch (entry.phase) {
            case Phase::Waiting:
                address.line.erase(id);
                (entry.prompt ? address.prompt : address.idle).erase(stamp);
                (entry.prompt ? prompt_ : idle_).erase(stamp);
                --waiting_;
                return;
            case Phase::Head:
                // A complete head stays counted until its answer begins (uncharge).
                address.heads.erase(stamp);
                heads_.erase(stamp);
                return;
            case Phase::StorageWait:
                address.pools[entry.pool].line.erase(id);
                address.parked.erase(stamp);
                if (entry.storage > 0) --pools_[entry.pool].stalled;
                return;
            case Phase::Queued: address.queued.erase(stamp); return;
            case Phase::Sending:
                if (auto budget = budgets_.find(entry.budget); budget != budgets_.end()) {
                    auto holders = budget->second.find(entry.address);
                    if (holders != budget->second.end()) {
                        holders->second.erase(id);
                        if (holders->second.empty()) budget->second.erase(holders);
                    }
                    if (budget->second.empty()) budgets_.erase(budget);
                }
                [[fallthrough]];
            case Phase::Body: address.moving.erase({entry.moving, id}); return;
            case Phase::Draining:
                address.drains.erase(stamp);
                draining_.erase(stamp);
                return;
            case Phase::Leaving:
                pools_[entry.pool].leaving -= entry.storage;
                --address.leaving;
                --leaving_;
                return;
            case Phase::Handling: return;
        }
    });
}

// A body's storage and its head's bytes come back once its answer begins (the handler is done with
// them) or it leaves.
// A head's bytes stop counting once its answer begins, it gives way or the handler has it.
void Admission::let_head_go(Entry& entry, Address& address) {
    address.head_bytes -= entry.head_bytes;
    head_used_ -= entry.head_bytes;
    entry.head_bytes = 0;
}

void Admission::uncharge(Entry& entry, Address& address, Time now) {
    let_head_go(entry, address);
    if (entry.storage == 0) return;
    Held& held = address.pools[entry.pool];
    held.bytes -= entry.storage;
    pools_[entry.pool].used -= entry.storage;
    --pools_[entry.pool].bodies;
    entry.storage = 0;
    if (held.bytes != 0) return;
    held.released = ++pools_[entry.pool].releases;
    held.emptied = std::max(held.emptied, now);
}

// Moves an occupant (or a waiter being let in) into `phase` from whatever it was in.
void Admission::enter(Id id, Entry& entry, Phase phase, Time now) {
    const bool was_waiting = entry.phase == Phase::Waiting;
    const bool was_queued = entry.phase == Phase::Queued;
    depart(id, entry);
    entry.phase = phase;
    entry.since = now;
    entry.moving = now;
    entry.stirred = now;
    entry.moved = 0;
    entry.moved_seen = 0;
    change(entry.address, [&](Address& address) {
        const Stamp stamp{now, id};
        if (was_waiting) {
            ++address.slots;
            address.admitted = now;
            entry.seated = now;
            ++occupied_;
        }
        switch (phase) {
            case Phase::Head:
                address.heads.insert(stamp);
                heads_.insert(stamp);
                return;
            case Phase::StorageWait:
                forget_lately(address.pools[entry.pool], now);
                address.pools[entry.pool].line.insert(id);
                address.parked.insert(stamp);
                if (entry.storage > 0) ++pools_[entry.pool].stalled;
                return;
            case Phase::Body:
                if (entry.asking > 0) {
                    Held& held = address.pools[entry.pool];
                    forget_lately(held, now);
                    held.bytes += entry.asking;
                    held.lately = std::max(held.lately, held.bytes);
                    pools_[entry.pool].used += entry.asking;
                    if (entry.storage == 0) ++pools_[entry.pool].bodies;
                    entry.storage += entry.asking;
                    entry.asking = 0;
                }
                address.moving.insert(stamp);
                return;
            case Phase::Queued: address.queued.insert(stamp); return;
            case Phase::Sending:
                uncharge(entry, address, now);
                if (!entry.budget.empty()) budgets_[entry.budget][entry.address].insert(id);
                address.moving.insert(stamp);
                return;
            case Phase::Draining:
                uncharge(entry, address, now);
                address.drains.insert(stamp);
                draining_.insert(stamp);
                return;
            case Phase::Leaving:
                // A queued request may turn out to be with the handler already: its body stays
                // charged until it is known to be gone. Its head is let go either way (below).
                if (was_queued && entry.storage > 0) {
                    let_head_go(entry, address);
                    pools_[entry.pool].leaving += entry.storage;
                } else {
                    uncharge(entry, address, now);
                }
                ++address.leaving;
                ++leaving_;
                return;
            case Phase::Handling:
                // The heads the handler holds are a few (one a thread) and nobody's to give up: the
                // bound on head bytes is on the others, so that nobody gives way for them.
                let_head_go(entry, address);
                return;
            case Phase::Waiting: return;
        }
    });
}

bool Admission::accepting(Time now) const { return waiting_ < rules_.waiting_places || shed_from() <= now; }

// Silent waiters may give their places up after a grace, prompt ones after five while their line
// moves; the line of an address holding its whole share that let nobody in for a grace does not.
Admission::Time Admission::shed_from() const {
    Time from = Time::max();
    if (!idle_.empty()) from = idle_.begin()->first + rules_.waiting_grace;
    if (!prompt_.empty()) from = std::min(from, prompt_.begin()->first + kPromptWaitingGraces * rules_.waiting_grace);
    if (!stuck_.empty()) from = std::min(from, stuck_.begin()->first + rules_.waiting_grace);
    return from;
}

void Admission::arrive(Id id, std::string_view name, Time now) {
    if (entries_.contains(id)) return;
    auto address = addresses_.find(name);
    if (address == addresses_.end()) address = addresses_.try_emplace(std::string(name)).first;
    Entry& entry =
        entries_.emplace(id, Entry{.address = address->first, .since = now, .budget = {}, .part = {}}).first->second;
    change(entry.address, [&](Address& held) {
        ++held.members;
        held.line.insert(id);
        held.idle.insert({now, id});
    });
    idle_.insert({now, id});
    ++waiting_;
    if (waiting_ <= rules_.waiting_places) return;
    // A newcomer that can be let in at once needs no place.
    while (occupied_ < rules_.slots && !ready_.empty()) {
        const Id admitted = std::get<1>(*ready_.begin());
        admit(admitted, now);
        pending_.push_back({Verdict::Admit, admitted});
    }
    if (waiting_ > rules_.waiting_places) shed_one(now);
}

void Admission::request_seen(Id id) {
    Entry* entry = find(id);
    if (!entry || entry->phase != Phase::Waiting || entry->prompt) return;
    const Stamp stamp{entry->since, id};
    change(entry->address, [&](Address& address) {
        address.idle.erase(stamp);
        address.prompt.insert(stamp);
    });
    idle_.erase(stamp);
    prompt_.insert(stamp);
    entry->prompt = true;
}

// Rule 3. The newest waiter of the address with the most waiting gives its place up. Of the
// addresses with as many, it is one whose waiter has overstayed its grace (which is what let the
// newcomer in), otherwise the one whose newest came last, so that a newcomer never displaces an
// equal that is still in time.
void Admission::shed_one(Time now) {
    if (crowd_.empty()) return;
    const std::size_t most = std::get<0>(*crowd_.rbegin());
    Id shed = std::get<2>(*crowd_.rbegin());
    if (const std::optional<Id> overstayed = overstayed_waiter(now)) {
        const Address& address = address_of(entries_.at(*overstayed));
        if (address.line.size() == most) shed = *address.line.rbegin();
    }
    Entry& entry = entries_.at(shed);
    depart(shed, entry);
    change(entry.address, [](Address& address) { --address.members; });
    entries_.erase(shed);
    pending_.push_back({Verdict::Shed, shed});
}

// The waiter longest past its grace, if any is.
std::optional<Admission::Id> Admission::overstayed_waiter(Time now) const {
    if (!stuck_.empty() && stuck_.begin()->first + rules_.waiting_grace <= now)
        return *addresses_.find(stuck_.begin()->second)->second.line.begin();
    if (!idle_.empty() && idle_.begin()->first + rules_.waiting_grace <= now) return idle_.begin()->second;
    if (!prompt_.empty() && prompt_.begin()->first + kPromptWaitingGraces * rules_.waiting_grace <= now)
        return prompt_.begin()->second;
    return std::nullopt;
}

void Admission::admit(Id id, Time now) { enter(id, entries_.at(id), Phase::Head, now); }

void Admission::head_bytes(Id id, std::uint64_t bytes) {
    Entry* entry = find(id);
    if (!entry || entry->phase != Phase::Head) return;
    change(entry->address, [&](Address& address) {
        address.head_bytes = address.head_bytes - entry->head_bytes + bytes;
        head_used_ = head_used_ - entry->head_bytes + bytes;
    });
    entry->head_bytes = bytes;
}

std::string Admission::account_unit(std::string_view account) { return "@" + std::string(account); }

// Rule 1. The slot goes from the address to the account, which may hold no more than one address
// may: a head that would take it past that leaves, answered busy. Either way its address has the
// slot back, and one the account cannot keep never counts against the address.
bool Admission::known_caller(Id id, std::string_view account, Time now) {
    Entry* entry = find(id);
    if (!in_phase(entry, entry && entry->phase == Phase::Head)) return true;
    const std::string unit = account_unit(account);
    if (entry->address == unit) return true;
    // Out of its address, whose record may go with it, then into its account's.
    const Stamp stamp{entry->since, id};
    const auto move = [&](Address& holder, int sign) {
        if (sign > 0) {
            ++holder.members;
            ++holder.slots;
            holder.heads.insert(stamp);
            holder.head_bytes += entry->head_bytes;
        } else {
            --holder.members;
            --holder.slots;
            holder.heads.erase(stamp);
            holder.head_bytes -= entry->head_bytes;
        }
    };
    change(entry->address, [&](Address& address) { move(address, -1); });
    auto found = addresses_.find(unit);
    if (found == addresses_.end()) found = addresses_.try_emplace(unit).first;
    entry->address = found->first;
    change(entry->address, [&](Address& address) { move(address, +1); });
    if (found->second.holding() <= rules_.slots_per_address) return true;
    enter(id, *entry, Phase::Leaving, now);
    return false;
}

void Admission::ask_storage(Id id, std::uint64_t bytes, Time now) { ask_body(id, bytes, kStorage, now); }

void Admission::ask_memory(Id id, std::uint64_t bytes, Time now) { ask_body(id, bytes, kMemory, now); }

void Admission::ask_body(Id id, std::uint64_t bytes, Pool pool, Time now) {
    Entry* entry = find(id);
    if (!in_phase(entry, entry && entry->phase == Phase::Head)) return;
    entry->declared = bytes;
    entry->pool = pool;
    entry->asking = step_of(*entry);
    enter(id, *entry, Phase::StorageWait, now);
}

// A stored body holds what it sent, rounded up to a step: asking for all it declares at once would
// let a trickle hold room for bytes that may never come. A body in memory is short, and its buffer
// takes its whole length at once: it is granted whole.
std::uint64_t Admission::step_of(const Entry& entry) const noexcept {
    const std::uint64_t left = entry.declared - entry.storage;
    return entry.pool == kMemory ? left : std::min(left, std::max<std::uint64_t>(rules_.body_step, 1));
}

std::uint64_t Admission::granted(Id id) const {
    auto found = entries_.find(id);
    return found == entries_.end() ? 0 : found->second.storage;
}

// An occupant that moved `progress_bytes` more since it was last stamped is stamped anew.
void Admission::progressed(Id id, Entry& entry, std::uint64_t moved, Time now) {
    if (moved > entry.moved) entry.stirred = now;
    entry.moved = moved;
    if (moved < entry.moved_seen + rules_.progress_bytes) return;
    entry.moved_seen = moved;
    if (entry.moving == now) return;
    Address& address = address_of(entry);
    address.moving.erase({entry.moving, id});
    entry.moving = now;
    address.moving.insert({now, id});
}

void Admission::body_progress(Id id, std::uint64_t received, Time now) {
    Entry* entry = find(id);
    if (!entry || entry->phase != Phase::Body) return;
    progressed(id, *entry, received, now);
    // Its grants are used up: it is not read further until room for its next step is granted.
    if (entry->storage == 0 || received < entry->storage || received >= entry->declared) return;
    entry->asking = step_of(*entry);
    enter(id, *entry, Phase::StorageWait, now);
}

void Admission::queued(Id id, Time now) {
    Entry* entry = find(id);
    if (!in_phase(entry, entry && (entry->phase == Phase::Head || entry->phase == Phase::Body))) return;
    enter(id, *entry, Phase::Queued, now);
}

void Admission::handling(Id id) {
    Entry* entry = find(id);
    // A queued request that was to give way but the handler had taken already stays for its answer.
    if (!in_phase(entry, entry && (entry->phase == Phase::Queued || entry->phase == Phase::Leaving))) return;
    enter(id, *entry, Phase::Handling, entry->since);
}

void Admission::answering(Id id, SharedBudget budget, Time now) {
    Entry* entry = find(id);
    // A connection sent away writes its own answer, and stays leaving.
    if (!entry || entry->phase == Phase::Leaving || entry->phase == Phase::Sending) return;
    if (!in_phase(entry, entry->phase != Phase::Waiting && entry->phase != Phase::Draining)) return;
    entry->budget = std::string(budget.name);
    entry->part = std::string(budget.part);
    enter(id, *entry, Phase::Sending, now);
}

void Admission::answer_progress(Id id, std::uint64_t delivered, Time now) {
    if (Entry* entry = find(id); entry && entry->phase == Phase::Sending) progressed(id, *entry, delivered, now);
}

void Admission::draining(Id id, Time now) {
    Entry* entry = find(id);
    if (!entry || entry->phase == Phase::Draining) return;
    // A connection sent away, its answer written, drains like any other: it holds its slot only
    // until someone waits for it, not until its client closes (which one that reads to the end of
    // its answer does only once closed itself).
    if (!in_phase(entry, entry->phase == Phase::Sending || entry->phase == Phase::Leaving)) return;
    enter(id, *entry, Phase::Draining, now);
}

void Admission::budget_waited(SharedBudget budget, std::string_view address, Time now) {
    if (budget.name.empty()) return;
    std::pair<std::string, std::string> key{budget.name, budget.part};
    if (budget_due_.contains(key)) return;
    budget_due_.emplace(std::move(key), BudgetWait{.due = now + rules_.give_way, .address = std::string(address)});
}

void Admission::leave(Id id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    const bool occupant = entry.phase != Phase::Waiting;
    depart(id, entry);
    change(entry.address, [&](Address& address) {
        --address.members;
        // Its room was held until it last moved.
        uncharge(entry, address, entry.stirred);
        if (!occupant) return;
        --address.slots;
    });
    if (occupant) --occupied_;
    entries_.erase(found);
}

double Admission::rate_of(const Entry& entry, Time now) const {
    const auto seconds = std::chrono::duration<double>(now - entry.since).count();
    if (seconds <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(entry.moved) / seconds;
}

// Whatever must leave goes: a request whose head is complete is answered busy and drained; a head
// still arriving, an answer being written or a connection draining is closed.
void Admission::give_way(Id id, Entry& entry, Time now, Decisions& out) {
    if (entry.phase == Phase::StorageWait || entry.phase == Phase::Body || entry.phase == Phase::Queued) {
        enter(id, entry, Phase::Leaving, now);
        out.decisions.push_back({Verdict::Busy, id});
        return;
    }
    leave(id);
    out.decisions.push_back({Verdict::Cut, id});
}

// An address's least productive occupant: a head still arriving (the oldest), a request without a
// body queued for the handler (the newest: the handler takes the oldest first; only for an address
// `beyond` the waiter by two), a body waiting for storage (the newest: it waited least), then of the
// bodies read and answers written the first to go (below). A body received in full waits for the
// server and stays.
std::optional<Admission::Id> Admission::slot_to_give(const Address& address, bool beyond, Time now) const {
    if (!address.heads.empty()) return address.heads.begin()->second;
    if (beyond)
        for (auto queued = address.queued.rbegin(); queued != address.queued.rend(); ++queued)
            if (entries_.at(queued->second).storage == 0) return queued->second;
    if (!address.parked.empty()) return address.parked.rbegin()->second;
    std::optional<Id> least;
    for (const auto& [moving, id] : address.moving)
        if (!least || first_to_go(id, *least, now)) least = id;
    return least;
}

// Of one address's own occupants, whether `id` goes before `other`: one that has not moved for the
// grace goes first (the one stopped longest); of those that move, the one that has moved least in
// its phase, the newest among equals, so that of uploads sent at one pace the last begun gives way
// and not the nearly done. Between addresses this decides nothing.
bool Admission::first_to_go(Id id, Id other, Time now) const {
    const auto key = [&](Id of) {
        const Entry& entry = entries_.at(of);
        const bool moves = entry.moving + rules_.give_way > now;
        return std::tuple(moves, moves ? Time{} : entry.moving, moves ? entry.moved : 0, moves ? ~of : of);
    };
    return key(id) < key(other);
}

// An address's body of the pool, still arriving and holding at most `largest` bytes, that gives way:
// the first to go (one stopped for its next step moved last when it stopped). A body received in
// full is never taken back for room.
std::optional<Admission::Id> Admission::body_to_give(const Address& address, Pool pool, std::uint64_t largest,
                                                     Time now) const {
    std::optional<Id> least;
    auto consider = [&](Id id) {
        const Entry& entry = entries_.at(id);
        if (entry.storage == 0 || entry.pool != pool || entry.storage > largest) return;
        if (!least || first_to_go(id, *least, now)) least = id;
    };
    for (const auto& [since, id] : address.parked) consider(id);
    for (const auto& [moving, id] : address.moving)
        if (entries_.at(id).phase == Phase::Body) consider(id);
    return least;
}

// When every body holding room waits for its next step, none will give any back by itself: of the
// address holding most that has one, the waiting body holding least (it lost least) gives way.
std::optional<Admission::Id> Admission::stuck_body(Pool pool, Id front) const {
    for (auto holder = pools_[pool].holders.rbegin(); holder != pools_[pool].holders.rend(); ++holder) {
        const Address& address = addresses_.find(holder->second)->second;
        std::optional<Id> least;
        for (const auto& [since, id] : address.parked) {
            const Entry& entry = entries_.at(id);
            if (id == front || entry.storage == 0 || entry.pool != pool) continue;
            if (!least || entry.storage < entries_.at(*least).storage) least = id;
        }
        if (least) return least;
    }
    return std::nullopt;
}

std::uint64_t Admission::budget_of(Pool pool) const noexcept {
    return std::min(pool == kStorage ? rules_.storage_bytes : rules_.memory_bytes, pools_[pool].limit);
}

// Rule 5. An equal part of the pool for each address holding or asking for some, each counted once
// (one that holds some and asks for more is both). One holding no more than that never gives way
// for room: where those holding more have nothing to give (their bodies came whole and wait for the
// server), a waiter waits for those to be answered rather than take a slow uploader's room within
// its part.
std::uint64_t Admission::share_of(Pool pool) const noexcept {
    const PoolState& state = pools_[pool];
    return budget_of(pool) / std::max<std::size_t>(state.holders.size() + state.askers_holding_none, 1);
}

std::uint64_t Admission::held_of(std::string_view address, Pool pool) const {
    auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.pools[pool].bytes;
}

// Rule 5. The step waiting for the pool longest of the address holding least, when it fits.
bool Admission::grant_next(Pool pool, Time now) {
    const PoolState& state = pools_[pool];
    if (state.ready.empty()) return false;
    const Id id = std::get<2>(*state.ready.begin());
    Entry& entry = entries_.at(id);
    // What the disk has is a hard bound, a lone body included: a grant past it would take the
    // reserve that small writes need, or room claimed for a tree being unpacked.
    if (entry.asking > state.limit - std::min(state.limit, state.used)) return false;
    const std::uint64_t budget = budget_of(pool);
    const std::uint64_t free = budget - std::min(budget, state.used);
    // A body larger than the rules' whole budget is granted alone rather than never.
    if (entry.asking > free && state.used > entry.storage) return false;
    enter(id, entry, Phase::Body, now);
    return true;
}

// Rule 5. While an address waits for a step that does not fit, the addresses holding more are
// simply not read further (they wait behind it for their own next steps). Once it has waited the
// grace: the address holding most that would still hold at least as much as the waiter once granted
// gives up a body still arriving (the next one when it has none to give; when all it has are too
// large for that, none does now). When every body holding room waits for its next step, nothing
// comes back by itself, and one of those gives way whatever it holds; then without waiting the
// grace, as waiting would only hold everyone up. Failing both, as between equals, an address
// holding more than the waiter gives up a body still arriving once seated for the tenure. A body
// received in full is never taken back.
bool Admission::storage_preemption(Pool pool, Time now, Decisions& out) {
    const PoolState& state = pools_[pool];
    if (state.ready.empty() || state.holders.empty()) return false;
    const auto& [waiter_rank, released, front, waiter] = *state.ready.begin();
    const Entry& asking = entries_.at(front);
    // Storage that a body giving way still holds comes back once it is gone.
    if (state.used - state.leaving + asking.asking <= budget_of(pool)) return false;
    const std::uint64_t need = waiter_rank + asking.asking;
    const std::uint64_t share = share_of(pool);
    std::optional<Id> victim;
    for (auto holder = state.holders.rbegin(); !victim && holder != state.holders.rend(); ++holder) {
        if (holder->first <= need || holder->first <= share) break;
        if (holder->second == waiter) continue;
        const Address& address = addresses_.find(holder->second)->second;
        victim = body_to_give(address, pool, holder->first - need, now);
        // Its bodies still arriving are all too large to leave it as much as the waiter: it gives
        // way only as between equals (below), and one holding less is not made to give way for it.
        if (!victim && body_to_give(address, pool, kAnySize, now)) break;
    }
    const bool gridlocked = state.leaving == 0 && state.stalled == state.bodies;
    if (!victim && gridlocked) victim = stuck_body(pool, front);
    Time wake = Time::max();
    for (auto holder = state.holders.rbegin(); !victim && holder != state.holders.rend(); ++holder) {
        if (holder->first <= waiter_rank || holder->first <= share) break;
        if (holder->second == waiter) continue;
        const std::optional<Id> body = body_to_give(addresses_.find(holder->second)->second, pool, kAnySize, now);
        if (!body) continue;
        const Time tenured = entries_.at(*body).seated + rules_.tenure;
        if (tenured <= now)
            victim = body;
        else
            wake = std::min(wake, tenured);
    }
    const Time due = victim && gridlocked ? now : std::max(asking.since + rules_.give_way, victim ? now : wake);
    if (!victim || due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(*victim, entries_.at(*victim), now, out);
    return true;
}

// Rule 5. A body waiting for a step that the disk has no room for, while no other body holds any
// room that could come back, waits for the disk alone: past the tenure it is refused for want of
// room rather than held without an answer for as long as the disk stays full.
bool Admission::disk_full(Pool pool, Time now, Decisions& out) {
    const PoolState& state = pools_[pool];
    if (state.ready.empty()) return false;
    const Id front = std::get<2>(*state.ready.begin());
    Entry& asking = entries_.at(front);
    if (state.used != asking.storage || asking.asking <= state.limit - std::min(state.limit, state.used)) return false;
    const Time due = asking.since + rules_.tenure;
    if (due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    enter(front, asking, Phase::Leaving, now);
    out.decisions.push_back({Verdict::NoRoom, front});
    return true;
}

// Rule 2. A connection that only drains gives its slot at once to anyone who waits for a full
// table, or to a waiter of its own address at its whole share.
bool Admission::draining_cut(Time now, Decisions& out) {
    std::optional<Id> drains;
    if (occupied_ >= rules_.slots && !ready_.empty() && !draining_.empty()) drains = draining_.begin()->second;
    for (auto crowded = crowded_.begin(); !drains && crowded != crowded_.end(); ++crowded) {
        const Address& address = addresses_.find(*crowded)->second;
        if (!address.drains.empty()) drains = address.drains.begin()->second;
    }
    if (!drains) return false;
    give_way(*drains, entries_.at(*drains), now, out);
    return true;
}

// An address's occupant that has moved not one byte for the grace, the one stopped longest, and
// since when: a body waiting for room, or a body or answer its client neither sends nor takes.
// Otherwise `wake` is when one may have stopped that long. A head still arriving has its own grace,
// and a request queued for the handler waits for the server.
std::optional<std::pair<Admission::Time, Admission::Id>> Admission::stopped_occupant(const Address& address, Time now,
                                                                                     Time& wake) const {
    std::optional<std::pair<Time, Id>> stopped;
    if (!address.parked.empty()) {
        const auto& [since, id] = *address.parked.begin();
        if (since + rules_.give_way <= now)
            stopped = {since, id};
        else
            wake = std::min(wake, since + rules_.give_way);
    }
    // Ordered by when each last moved `progress_bytes`: one that moved even a byte since is later.
    for (const auto& [moving, id] : address.moving) {
        if (moving + rules_.give_way > now) {
            wake = std::min(wake, moving + rules_.give_way);
            break;
        }
        const Time stirred = entries_.at(id).stirred;
        if (stirred + rules_.give_way > now)
            wake = std::min(wake, stirred + rules_.give_way);
        else if (!stopped || stirred < stopped->first)
            stopped = {stirred, id};
    }
    return stopped;
}

// Rule 2. While the table is full and an address waits, within the grace, the rule between
// addresses: of the addresses holding two or more slots beyond the waiter, the one holding most
// gives up its least productive occupant (the next one when it has none to give). Of those holding
// a single slot more, the occupant stopped longest gives way once it has moved nothing for the
// grace, otherwise one seated for the tenure, so that equals take turns rather than trade. Beyond
// whether it moves at all, how fast an occupant moves decides only which of its own address's
// occupants goes first.
bool Admission::slot_preemption(Time now, Decisions& out) {
    if (occupied_ < rules_.slots || ready_.empty() || holders_.empty() || leaving_ >= waiting_) return false;
    const auto& [waiter_slots, front, waiter] = *ready_.begin();
    std::optional<Id> victim;
    std::optional<Id> tenured;
    std::optional<std::pair<Time, Id>> stopped;
    Time wake = Time::max();
    for (auto holder = holders_.rbegin(); !victim && holder != holders_.rend(); ++holder) {
        if (holder->first <= waiter_slots) break;
        if (holder->second == waiter) continue;
        const Address& address = addresses_.find(holder->second)->second;
        const bool beyond = holder->first >= std::uint64_t{waiter_slots} + 2;
        const std::optional<Id> occupant = slot_to_give(address, beyond, now);
        if (!occupant) continue;
        if (beyond) {
            victim = occupant;
            continue;
        }
        const auto found = stopped_occupant(address, now, wake);
        if (found && (!stopped || found->first < stopped->first)) stopped = found;
        const Time seated_for_tenure = entries_.at(*occupant).seated + rules_.tenure;
        if (seated_for_tenure > now)
            wake = std::min(wake, seated_for_tenure);
        else if (!tenured)
            tenured = occupant;
    }
    if (!victim) victim = stopped ? std::optional<Id>(stopped->second) : tenured;
    const Time due = std::max(entries_.at(front).since + rules_.give_way, victim ? now : wake);
    if (!victim || due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(*victim, entries_.at(*victim), now, out);
    return true;
}

// The oldest head still arriving `head_grace` after its slot, at a full table, of an address that
// holds more slots than the waiter at the front or has a waiter of its own; none yet: `wake` is when
// the first such one is late.
std::optional<Admission::Id> Admission::late_head(Time now, Time& wake) const {
    if (occupied_ < rules_.slots || ready_.empty()) return std::nullopt;
    const auto& [waiter_slots, front, waiter] = *ready_.begin();
    for (const auto& [since, id] : heads_) {
        const Entry& entry = entries_.at(id);
        const Address& address = addresses_.find(entry.address)->second;
        if (address.holding() <= waiter_slots && address.line.empty()) continue;
        if (since + rules_.head_grace > now) {
            wake = std::min(wake, since + rules_.head_grace);
            return std::nullopt;
        }
        return id;
    }
    return std::nullopt;
}

// Rule 2. A head still arriving `head_grace` after it got its slot gives way to a connection that
// waits for that slot: of an address holding fewer slots than its own while the table is full, or
// of its own address. A bigger holder never gets a moving head's slot.
bool Admission::own_heads(Time now, Decisions& out) {
    std::optional<Stamp> own;
    for (std::string_view name : crowded_) {
        const Address& address = addresses_.find(name)->second;
        if (!address.heads.empty() && (!own || *address.heads.begin() < *own)) own = *address.heads.begin();
    }
    Time wake = Time::max();
    std::optional<Id> late = late_head(now, wake);
    if (!late && own) {
        if (own->first + rules_.head_grace <= now)
            late = own->second;
        else
            wake = std::min(wake, own->first + rules_.head_grace);
    }
    if (!late) {
        out.wake = std::min(out.wake, wake);
        return false;
    }
    give_way(*late, entries_.at(*late), now, out);
    return true;
}

// Rule 11. A refusal for want of a shared budget's room (or of a part's) makes one writer of it (of
// that part) give way within the grace, by the rule between addresses: of the address writing most
// of it, if it writes two or more beyond the refused caller's, the one whose reader takes least;
// otherwise, of the addresses writing more than the caller's, the writer writing longest, once for
// the tenure.
bool Admission::budget_cuts(Time now, Decisions& out) {
    for (auto due = budget_due_.begin(); due != budget_due_.end();) {
        const auto& [name, part] = due->first;
        auto budget = budgets_.find(name);
        if (budget == budgets_.end()) {
            due = budget_due_.erase(due);
            continue;
        }
        if (due->second.due > now) {
            out.wake = std::min(out.wake, due->second.due);
            ++due;
            continue;
        }
        // Its writers are few (one per listing being sent): counting them is cheap.
        std::map<std::string_view, std::vector<Id>> writers;
        for (const auto& [address, ids] : budget->second)
            for (Id id : ids)
                if (part.empty() || entries_.at(id).part == part) writers[address].push_back(id);
        const auto own = writers.find(due->second.address);
        const std::size_t caller = own == writers.end() ? 0 : own->second.size();
        std::optional<Id> victim;
        const auto heaviest = std::ranges::max_element(
            writers, [](const auto& one, const auto& other) { return one.second.size() < other.second.size(); });
        if (heaviest != writers.end() && heaviest->second.size() >= caller + 2) {
            victim = *std::ranges::min_element(heaviest->second, [&](Id one, Id other) {
                return rate_of(entries_.at(one), now) < rate_of(entries_.at(other), now);
            });
        } else {
            for (const auto& [address, ids] : writers) {
                if (address == due->second.address || ids.size() <= caller) continue;
                for (Id id : ids) {
                    const Entry& entry = entries_.at(id);
                    if (entry.since + rules_.tenure <= now && (!victim || entry.since < entries_.at(*victim).since))
                        victim = id;
                }
            }
        }
        due = budget_due_.erase(due);
        if (!victim) continue;
        give_way(*victim, entries_.at(*victim), now, out);
        return true;
    }
    return false;
}

// Rule 8. Past the bound on head bytes, the address holding most gives way, at once, and nobody
// for it: its largest head still arriving is closed, else its largest complete head whose body waits
// for room or is still arriving is answered busy, else its newest request still queued for the
// handler (one without a body before one with: the handler takes the oldest first). Of addresses
// holding as much, the first with one to give goes. The heads the handler has are not counted, so
// one holding most that has nothing else to give holds no more than that: nobody gives way and its
// next heads, still its, are the ones closed.
bool Admission::head_bytes_over(Time now, Decisions& out) {
    if (head_used_ <= rules_.head_bytes) return false;
    const std::uint64_t most = head_holders_.rbegin()->first;
    for (auto holder = head_holders_.rbegin(); holder != head_holders_.rend() && holder->first == most; ++holder) {
        if (const std::optional<Id> head = head_to_give(addresses_.find(holder->second)->second)) {
            give_way(*head, entries_.at(*head), now, out);
            return true;
        }
    }
    return false;
}

// An address's head that gives way for the bound on head bytes (above), if it has one.
std::optional<Admission::Id> Admission::head_to_give(const Address& address) const {
    std::optional<Id> largest;
    const auto consider = [&](Id id) {
        const std::uint64_t bytes = entries_.at(id).head_bytes;
        if (bytes > 0 && (!largest || bytes > entries_.at(*largest).head_bytes)) largest = id;
    };
    for (const auto& [since, id] : address.heads) consider(id);
    if (largest) return largest;
    for (const auto& [since, id] : address.parked) consider(id);
    for (const auto& [moving, id] : address.moving)
        if (entries_.at(id).phase == Phase::Body) consider(id);
    if (largest) return largest;
    std::optional<Id> with_body;
    for (auto queued = address.queued.rbegin(); queued != address.queued.rend(); ++queued) {
        const Entry& entry = entries_.at(queued->second);
        if (entry.head_bytes == 0) continue;
        if (entry.storage == 0) return queued->second;
        if (!with_body) with_body = queued->second;
    }
    return with_body;
}

Decisions Admission::heads_giving_way(Time now) {
    Decisions out;
    while (head_bytes_over(now, out)) {}
    return out;
}

Decisions Admission::next(Time now) {
    Decisions out;
    out.decisions.swap(pending_);
    for (;;) {
        for (Pool pool = 0; pool < kPools; ++pool) {
            while (!pools_[pool].ready.empty()) {
                const Id id = std::get<2>(*pools_[pool].ready.begin());
                if (!grant_next(pool, now)) break;
                out.decisions.push_back({Verdict::Grant, id});
            }
        }
        while (occupied_ < rules_.slots && !ready_.empty()) {
            const Id id = std::get<1>(*ready_.begin());
            admit(id, now);
            out.decisions.push_back({Verdict::Admit, id});
        }
        if (head_bytes_over(now, out) || draining_cut(now, out) || storage_preemption(kStorage, now, out) ||
            storage_preemption(kMemory, now, out) || disk_full(kStorage, now, out) || slot_preemption(now, out) ||
            own_heads(now, out) || budget_cuts(now, out))
            continue;
        break;
    }
    if (waiting_ >= rules_.waiting_places) out.wake = std::min(out.wake, shed_from());
    return out;
}

std::uint32_t Admission::slots_of(std::string_view address) const {
    auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.slots;
}

std::size_t Admission::waiting_of(std::string_view address) const {
    auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.line.size();
}

}  // namespace Zarn::Build::Registry::Detail
