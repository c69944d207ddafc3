// Fair shares of slots, waiting places, body storage, head bytes and shared answer budgets.
#include "Registry/Admission.hpp"

#include <algorithm>
#include <limits>

namespace Zarn::Build::Registry::Detail {
namespace {

// A waiting connection whose request is in its socket may wait this many graces before it gives
// its place up: it will be served as soon as its address has a slot.
constexpr int kPromptWaitingGraces = 5;

}  // namespace

Admission::Admission(AdmissionRules rules) : rules_(rules) {
    rules_.slots = std::max<std::uint32_t>(rules_.slots, 1);
    rules_.slots_per_address = std::max<std::uint32_t>(rules_.slots_per_address, 1);
    rules_.waiting_places = std::max<std::uint32_t>(rules_.waiting_places, 1);
}

void Admission::unlist(const Addresses::iterator& address) {
    const std::string_view name = address->first;
    const Address& held = address->second;
    if (!held.line.empty()) {
        ready_.erase({held.slots, *held.line.begin(), name});
        crowd_.erase({held.line.size(), *held.line.rbegin(), name});
    }
    crowded_.erase(name);
    holders_.erase({held.slots - held.leaving, name});
    if (!held.storage_line.empty()) storage_ready_.erase({held.storage, *held.storage_line.begin(), name});
    storage_holders_.erase({held.storage, name});
    if (!held.memory_line.empty()) memory_ready_.erase({held.memory, *held.memory_line.begin(), name});
    memory_holders_.erase({held.memory, name});
    head_holders_.erase({held.head_bytes, name});
    if (held.storage > 0 || !held.storage_line.empty()) --storage_parties_;
}

void Admission::relist(Addresses::iterator address) {
    const std::string_view name = address->first;
    const Address& held = address->second;
    if (!held.line.empty()) {
        if (held.slots < rules_.slots_per_address)
            ready_.emplace(held.slots, *held.line.begin(), name);
        else
            crowded_.insert(name);
        crowd_.emplace(held.line.size(), *held.line.rbegin(), name);
    }
    if (held.slots > held.leaving) holders_.emplace(held.slots - held.leaving, name);
    if (!held.storage_line.empty()) storage_ready_.emplace(held.storage, *held.storage_line.begin(), name);
    if (held.storage > 0) storage_holders_.emplace(held.storage, name);
    if (!held.memory_line.empty()) memory_ready_.emplace(held.memory, *held.memory_line.begin(), name);
    if (held.memory > 0) memory_holders_.emplace(held.memory, name);
    if (held.head_bytes > 0) head_holders_.emplace(held.head_bytes, name);
    if (held.storage > 0 || !held.storage_line.empty()) ++storage_parties_;
    if (held.members == 0) addresses_.erase(address);
}

template <class Change>
void Admission::change(std::string_view name, Change&& apply) {
    auto address = addresses_.find(name);
    if (address == addresses_.end()) address = addresses_.emplace(std::string(name), Address{}).first;
    unlist(address);
    apply(address->second);
    relist(address);
}

Admission::Entry* Admission::find(Id id) {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

// Takes `entry` out of everything its phase put it in.
void Admission::depart(Id id, Entry& entry) {
    change(entry.address, [&](Address& address) {
        switch (entry.phase) {
            case Phase::Waiting:
                address.line.erase(id);
                (entry.prompt ? address.prompt : address.idle).erase({entry.since, id});
                (entry.prompt ? prompt_ : idle_).erase({entry.since, id});
                --waiting_;
                return;
            case Phase::Head:
                address.heads.erase({entry.since, id});
                heads_.erase({entry.since, id});
                address.head_bytes -= entry.head_bytes;
                head_used_ -= entry.head_bytes;
                entry.head_bytes = 0;
                return;
            case Phase::StorageWait: (entry.in_memory ? address.memory_line : address.storage_line).erase(id); return;
            case Phase::Body: return;
            case Phase::Sending:
                if (auto budget = budgets_.find(entry.budget); budget != budgets_.end()) {
                    auto holders = budget->second.find(entry.address);
                    if (holders != budget->second.end()) {
                        holders->second.erase(id);
                        if (holders->second.empty()) budget->second.erase(holders);
                    }
                    if (budget->second.empty()) budgets_.erase(budget);
                }
                return;
            case Phase::Leaving:
                --address.leaving;
                --leaving_;
                return;
            case Phase::Served: return;
        }
    });
}

// A body's storage comes back once its answer begins (the handler is done with it) or it leaves.
void Admission::uncharge(Entry& entry, Address& address) {
    if (!entry.charged) return;
    (entry.in_memory ? address.memory : address.storage) -= entry.storage;
    (entry.in_memory ? memory_used_ : storage_used_) -= entry.storage;
    entry.charged = false;
}

// Moves an occupant (or a waiter being let in) into `phase` from whatever it was in.
void Admission::enter(Id id, Entry& entry, Phase phase, Time now) {
    const bool was_waiting = entry.phase == Phase::Waiting;
    depart(id, entry);
    entry.phase = phase;
    entry.since = now;
    entry.moved = 0;
    change(entry.address, [&](Address& address) {
        if (was_waiting) {
            ++address.slots;
            address.occupants.insert(id);
            ++occupied_;
        }
        switch (phase) {
            case Phase::Head:
                address.heads.insert({now, id});
                heads_.insert({now, id});
                return;
            case Phase::StorageWait: (entry.in_memory ? address.memory_line : address.storage_line).insert(id); return;
            case Phase::Body:
                if (entry.storage > 0 && !entry.charged) {
                    (entry.in_memory ? address.memory : address.storage) += entry.storage;
                    (entry.in_memory ? memory_used_ : storage_used_) += entry.storage;
                    entry.charged = true;
                }
                return;
            case Phase::Sending:
                uncharge(entry, address);
                if (!entry.budget.empty()) budgets_[entry.budget][entry.address].insert(id);
                return;
            case Phase::Leaving:
                uncharge(entry, address);
                ++address.leaving;
                ++leaving_;
                return;
            case Phase::Waiting:
            case Phase::Served: return;
        }
    });
}

bool Admission::accepting(Time now) const { return waiting_ < rules_.waiting_places || shed_from() <= now; }

Admission::Time Admission::shed_from() const {
    Time from = Time::max();
    if (!idle_.empty()) from = idle_.begin()->first + rules_.waiting_grace;
    if (!prompt_.empty()) from = std::min(from, prompt_.begin()->first + kPromptWaitingGraces * rules_.waiting_grace);
    return from;
}

void Admission::arrive(Id id, std::string_view name, Time now) {
    if (entries_.contains(id)) return;
    auto address = addresses_.find(name);
    if (address == addresses_.end()) address = addresses_.emplace(std::string(name), Address{}).first;
    Entry& entry = entries_.emplace(id, Entry{.address = address->first, .since = now, .budget = {}}).first->second;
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

// The newest waiter of the address with the most waiting gives its place up. Of the addresses with as
// many, it is one whose waiter has overstayed its grace (which is what let the newcomer in), otherwise
// the one whose newest came last, so that a newcomer never displaces an equal that is still in time.
void Admission::shed_one(Time now) {
    if (crowd_.empty()) return;
    const std::size_t most = std::get<0>(*crowd_.rbegin());
    Id shed = std::get<1>(*crowd_.rbegin());
    if (const std::optional<Id> overstayed = overstayed_waiter(now)) {
        const Address& address = addresses_.find(entries_.at(*overstayed).address)->second;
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

void Admission::ask_storage(Id id, std::uint64_t bytes, Time now) { ask_body(id, bytes, false, now); }

void Admission::ask_memory(Id id, std::uint64_t bytes, Time now) { ask_body(id, bytes, true, now); }

void Admission::ask_body(Id id, std::uint64_t bytes, bool in_memory, Time now) {
    Entry* entry = find(id);
    if (!entry || entry->phase == Phase::Waiting || entry->phase == Phase::Leaving) return;
    depart(id, *entry);
    entry->phase = Phase::Served;
    entry->storage = bytes;
    entry->in_memory = in_memory;
    enter(id, *entry, Phase::StorageWait, now);
}

void Admission::limit_storage(std::uint64_t bytes) { storage_limit_ = bytes; }

std::uint64_t Admission::storage_budget() const noexcept { return std::min(rules_.storage_bytes, storage_limit_); }

void Admission::reading_body(Id id, Time now) {
    Entry* entry = find(id);
    if (!entry || entry->phase == Phase::Waiting || entry->phase == Phase::Leaving) return;
    depart(id, *entry);
    entry->phase = Phase::Served;
    entry->storage = 0;
    entry->in_memory = false;
    enter(id, *entry, Phase::Body, now);
}

void Admission::body_progress(Id id, std::uint64_t received, Time) {
    if (Entry* entry = find(id); entry && entry->phase == Phase::Body) entry->moved = received;
}

void Admission::served(Id id) {
    Entry* entry = find(id);
    if (!entry || entry->phase == Phase::Waiting || entry->phase == Phase::Leaving || entry->phase == Phase::Served)
        return;
    enter(id, *entry, Phase::Served, entry->since);
}

void Admission::answering(Id id, std::string_view budget, Time now) {
    Entry* entry = find(id);
    // A connection sent away writes its own answer, and stays leaving.
    if (!entry || entry->phase == Phase::Waiting || entry->phase == Phase::Leaving) return;
    depart(id, *entry);
    entry->phase = Phase::Served;
    entry->budget = std::string(budget);
    enter(id, *entry, Phase::Sending, now);
}

void Admission::answer_progress(Id id, std::uint64_t delivered, Time) {
    if (Entry* entry = find(id); entry && entry->phase == Phase::Sending) entry->moved = delivered;
}

void Admission::budget_waited(std::string_view budget, Time now) {
    if (budget.empty() || budget_due_.contains(budget)) return;
    budget_due_.emplace(std::string(budget), now + rules_.give_way);
}

void Admission::leave(Id id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    const bool occupant = entry.phase != Phase::Waiting;
    depart(id, entry);
    change(entry.address, [&](Address& address) {
        --address.members;
        uncharge(entry, address);
        if (!occupant) return;
        --address.slots;
        address.occupants.erase(id);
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
// still arriving, or an answer being written, is closed.
void Admission::give_way(Id id, Entry& entry, Time now, Decisions& out) {
    if (entry.phase == Phase::StorageWait || entry.phase == Phase::Body) {
        enter(id, entry, Phase::Leaving, now);
        out.decisions.push_back({Verdict::Busy, id});
        return;
    }
    leave(id);
    out.decisions.push_back({Verdict::Cut, id});
}

// Its least productive occupant: a head still arriving (the oldest), a body waiting for storage
// (the newest), then the body or answer moving the fewest bytes a second since it began. Without
// `heads_first`, of the bodies holding room of the kind `in_memory` names, at most `storage_at_most`.
std::optional<Admission::Id> Admission::least_productive(const Address& address, Time now, bool heads_first,
                                                         std::uint64_t storage_at_most, bool in_memory) const {
    if (heads_first && !address.heads.empty()) return address.heads.begin()->second;
    std::optional<Id> slowest;
    double slowest_rate = std::numeric_limits<double>::infinity();
    std::optional<Id> parked;
    for (Id id : address.occupants) {
        const Entry& entry = entries_.at(id);
        if (!heads_first) {
            if (entry.phase != Phase::Body || !entry.charged || entry.in_memory != in_memory ||
                entry.storage > storage_at_most)
                continue;
        } else if (entry.phase == Phase::StorageWait) {
            parked = id;  // the newest: it has waited least
            continue;
        } else if (entry.phase != Phase::Body && entry.phase != Phase::Sending) {
            continue;
        }
        const double rate = rate_of(entry, now);
        if (!slowest || rate < slowest_rate) {
            slowest = id;
            slowest_rate = rate;
        }
    }
    return parked ? parked : slowest;
}

// The body waiting for storage longest of the address holding least, when it can be granted.
bool Admission::grant_next(Time now) {
    if (storage_ready_.empty()) return false;
    const Id id = std::get<1>(*storage_ready_.begin());
    Entry& entry = entries_.at(id);
    const std::uint64_t free = storage_budget() - std::min(storage_budget(), storage_used_);
    // A body larger than the whole budget is granted alone rather than never.
    if (entry.storage > free && storage_used_ > 0) return false;
    enter(id, entry, Phase::Body, now);
    return true;
}

// The body waiting for memory longest of the address holding least, when it fits (or is alone).
bool Admission::grant_memory_next(Time now) {
    if (memory_ready_.empty()) return false;
    const Id id = std::get<1>(*memory_ready_.begin());
    Entry& entry = entries_.at(id);
    const std::uint64_t free = rules_.memory_bytes - std::min(rules_.memory_bytes, memory_used_);
    if (entry.storage > free && memory_used_ > 0) return false;
    enter(id, entry, Phase::Body, now);
    return true;
}

// Memory is shared as storage is: while an address waits for it, the address holding most gives its
// slowest body up within the grace if it would still hold as much as the waiter once granted.
bool Admission::memory_preemption(Time now, Decisions& out) {
    if (memory_ready_.empty() || memory_holders_.empty()) return false;
    const auto& [waiter_held, front, waiter] = *memory_ready_.begin();
    const Entry& asking = entries_.at(front);
    const auto& [holder_held, holder] = *memory_holders_.rbegin();
    const std::uint64_t need = waiter_held + asking.storage;
    if (holder == waiter || holder_held <= need) return false;
    const std::optional<Id> victim =
        least_productive(addresses_.find(holder)->second, now, false, holder_held - need, true);
    if (!victim) return false;
    const Time due = asking.since + rules_.give_way;
    if (due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(*victim, entries_.at(*victim), now, out);
    return true;
}

// While an address waits for storage that does not fit, the address holding most gives a body up
// within the grace, if it would still hold as much as the waiter once granted: indivisible bodies
// shared max-min, so that one upload per address is never taken back.
bool Admission::storage_preemption(Time now, Decisions& out) {
    if (storage_ready_.empty() || storage_holders_.empty()) return false;
    const auto& [waiter_held, front, waiter] = *storage_ready_.begin();
    const Entry& asking = entries_.at(front);
    const auto& [holder_held, holder] = *storage_holders_.rbegin();
    const std::uint64_t need = waiter_held + asking.storage;
    if (holder == waiter || holder_held <= need) return false;
    const std::optional<Id> victim = least_productive(addresses_.find(holder)->second, now, false, holder_held - need);
    if (!victim) return false;
    const Time due = asking.since + rules_.give_way;
    if (due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(*victim, entries_.at(*victim), now, out);
    return true;
}

// While the table is full and an address waits holding fewer slots than another holds beyond it
// plus one, the one holding most gives its least productive occupant up within the grace.
bool Admission::slot_preemption(Time now, Decisions& out) {
    if (occupied_ < rules_.slots || ready_.empty() || holders_.empty() || leaving_ >= waiting_) return false;
    const auto& [waiter_slots, front, waiter] = *ready_.begin();
    const auto& [holder_slots, holder] = *holders_.rbegin();
    if (holder_slots < std::uint64_t{waiter_slots} + 2) return false;
    const std::optional<Id> victim = least_productive(addresses_.find(holder)->second, now, true, 0);
    if (!victim) return false;
    const Time due = entries_.at(front).since + rules_.give_way;
    if (due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(*victim, entries_.at(*victim), now, out);
    return true;
}

// A head still arriving `head_grace` after it got its slot gives way to a connection that waits
// for that slot: any, while the table is full; its own address's, while that holds its whole share.
bool Admission::own_heads(Time now, Decisions& out) {
    std::optional<Stamp> late;
    auto consider = [&](const Address& address) {
        if (!address.heads.empty() && (!late || *address.heads.begin() < *late)) late = *address.heads.begin();
    };
    if (occupied_ >= rules_.slots && !ready_.empty() && !heads_.empty()) late = *heads_.begin();
    for (std::string_view address : crowded_) consider(addresses_.find(address)->second);
    if (!late) return false;
    const Time due = late->first + rules_.head_grace;
    if (due > now) {
        out.wake = std::min(out.wake, due);
        return false;
    }
    give_way(late->second, entries_.at(late->second), now, out);
    return true;
}

// A refusal for want of a shared budget's room makes one writer of it give way within the grace:
// of the address holding most of it, the one whose reader takes least.
bool Admission::budget_cuts(Time now, Decisions& out) {
    for (auto due = budget_due_.begin(); due != budget_due_.end();) {
        auto budget = budgets_.find(due->first);
        if (budget == budgets_.end()) {
            due = budget_due_.erase(due);
            continue;
        }
        if (due->second > now) {
            out.wake = std::min(out.wake, due->second);
            ++due;
            continue;
        }
        const auto heaviest = std::ranges::max_element(
            budget->second, [](const auto& one, const auto& other) { return one.second.size() < other.second.size(); });
        const Id* slowest = nullptr;
        for (const Id& id : heaviest->second)
            if (!slowest || rate_of(entries_.at(id), now) < rate_of(entries_.at(*slowest), now)) slowest = &id;
        const Id victim = *slowest;
        budget_due_.erase(due);
        give_way(victim, entries_.at(victim), now, out);
        return true;
    }
    return false;
}

// Past the bound on head bytes, the largest head of the address holding most goes at once.
bool Admission::head_bytes_over(Time now, Decisions& out) {
    if (head_used_ <= rules_.head_bytes || head_holders_.empty()) return false;
    const Address& address = addresses_.find(head_holders_.rbegin()->second)->second;
    std::optional<Id> largest;
    for (const auto& [since, id] : address.heads)
        if (!largest || entries_.at(id).head_bytes > entries_.at(*largest).head_bytes) largest = id;
    if (!largest) return false;
    give_way(*largest, entries_.at(*largest), now, out);
    return true;
}

Decisions Admission::next(Time now) {
    Decisions out;
    out.decisions.swap(pending_);
    for (;;) {
        while (!storage_ready_.empty()) {
            const Id id = std::get<1>(*storage_ready_.begin());
            if (!grant_next(now)) break;
            out.decisions.push_back({Verdict::Grant, id});
        }
        while (!memory_ready_.empty()) {
            const Id id = std::get<1>(*memory_ready_.begin());
            if (!grant_memory_next(now)) break;
            out.decisions.push_back({Verdict::Grant, id});
        }
        while (occupied_ < rules_.slots && !ready_.empty()) {
            const Id id = std::get<1>(*ready_.begin());
            admit(id, now);
            out.decisions.push_back({Verdict::Admit, id});
        }
        if (head_bytes_over(now, out) || storage_preemption(now, out) || memory_preemption(now, out) ||
            slot_preemption(now, out) || own_heads(now, out) || budget_cuts(now, out))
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

std::uint64_t Admission::storage_of(std::string_view address) const {
    auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.storage;
}

std::uint64_t Admission::memory_of(std::string_view address) const {
    auto found = addresses_.find(address);
    return found == addresses_.end() ? 0 : found->second.memory;
}

}  // namespace Zarn::Build::Registry::Detail
