// Admission: who holds the server's scarce resources (connection slots, waiting places, body
// storage, request-head bytes, a shared answer budget), shared max-min fairly between client
// addresses, with preemption whenever an address waits for what another holds more of.
//
// It decides and nothing else: no sockets, no clock (time comes in), no I/O. The I/O loop turns
// events into calls and carries out what next() returns:
//   Admission admission(rules);
//   if (admission.accepting(now)) admission.arrive(id, address, now);     // else leave the backlog
//   admission.ask_storage(id, length, now);      // a head that may hold body storage is complete
//   admission.body_progress(id, received, now);  // ...and every other event, then:
//   for (const Decision& decision : admission.next(now).decisions) carry_out(decision);
//   admission.leave(id);                         // a connection closed
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zarn::Build::Registry::Detail {

using RoomClock = std::chrono::steady_clock;

// How far a body has come since it was granted room to be read into.
struct BodyPace {
    RoomClock::time_point granted{};
    std::uint64_t received = 0;  // bytes read since the grant
    std::uint64_t expected = 0;  // bytes still to come at the grant
};

// How far an answer has come since it began to be written.
struct SendPace {
    RoomClock::time_point started{};
    std::uint64_t delivered = 0;  // bytes its reader has acknowledged
};

struct AdmissionRules {
    std::uint32_t slots = 256;             // connections read or written at once
    std::uint32_t slots_per_address = 64;  // of them, to one address
    std::uint32_t waiting_places = 256;    // accepted connections waiting unread for a slot
    // A waiting connection may give its place up to a newcomer once it has waited this long without
    // its request head in its socket, or five times as long with it: a prompt burst is served in
    // full while a line of silent connections cannot hold the way in.
    std::chrono::milliseconds waiting_grace{1000};
    // Once an address waits for what another holds more of, the other gives a unit up within this.
    std::chrono::milliseconds give_way{1000};
    // A head still arriving this long gives its slot to a waiting connection of its own address.
    std::chrono::milliseconds head_grace{2000};
    std::uint64_t storage_bytes = std::uint64_t{64} << 26;  // request bodies stored at once
    std::uint64_t head_bytes = std::uint64_t{64} << 20;     // request heads buffered at once
    // Request bodies read into memory at once (those too short for a file), shared as storage is.
    std::uint64_t memory_bytes = std::uint64_t{64} << 20;
};

enum class Verdict : std::uint8_t {
    Admit,  // a waiting connection gets its slot: read it
    Shed,   // a waiting connection gives its place up: answer it busy, unread, and drain it
    Grant,  // a body may be read into storage
    Busy,   // an occupant whose head is complete must leave: answer it busy and drain it
    Cut,    // an occupant must leave and may without an answer: close it (a writer by a reset)
};

struct Decision {
    Verdict verdict = Verdict::Admit;
    std::uint64_t id = 0;
    friend bool operator==(const Decision&, const Decision&) = default;
};

struct Decisions {
    std::vector<Decision> decisions;
    // When next() has something to decide again, unless an event comes first; max() for never.
    RoomClock::time_point wake = RoomClock::time_point::max();
};

// Connection ids must rise with arrival. Not thread-safe: the I/O loop owns it.
class Admission {
  public:
    using Time = RoomClock::time_point;
    using Id = std::uint64_t;

    explicit Admission(AdmissionRules rules);

    // Whether to take a connection off the listen backlog: while a waiting place is free, or one may
    // be given up. A full line of prompt requests moves by itself, so the backlog keeps the rest.
    [[nodiscard]] bool accepting(Time now) const;
    // An accepted connection waits for a slot; beyond the places, the newest waiter of the address
    // with the most waiting is shed (the newcomer itself when that is its address).
    void arrive(Id id, std::string_view address, Time now);
    // A waiting connection's request head is complete in its socket.
    void request_seen(Id id);

    // The bytes a slot's request head holds so far.
    void head_bytes(Id id, std::uint64_t bytes);
    // A complete head whose body is to be stored; it is read once granted.
    void ask_storage(Id id, std::uint64_t bytes, Time now);
    // A complete head whose body is to be read into memory; it is read once granted.
    void ask_memory(Id id, std::uint64_t bytes, Time now);
    // What body storage can hold now (the disk's free space, less a reserve, and the bodies it
    // already holds): the budget is the lesser of this and the rules'. Grants already made stay.
    void limit_storage(std::uint64_t bytes);
    // A body read without storage (small, or answered from its head) is on its way.
    void reading_body(Id id, Time now);
    // Body bytes received since the grant.
    void body_progress(Id id, std::uint64_t received, Time now);
    // Its request is with the handler, or its answer is written and it drains: it never gives way.
    void served(Id id);
    // Its answer is being written; `budget` names the shared budget its body holds, if any.
    void answering(Id id, std::string_view budget, Time now);
    // Answer bytes its reader has taken since the answer began.
    void answer_progress(Id id, std::uint64_t delivered, Time now);
    // An answer refused for want of `budget`'s room was given: one holder of it gives way.
    void budget_waited(std::string_view budget, Time now);
    // The connection is gone (an id already cut or shed is ignored).
    void leave(Id id);

    // What is due now, in order; the state already reflects it (a cut or shed connection is gone,
    // a busy one leaving).
    [[nodiscard]] Decisions next(Time now);

    [[nodiscard]] std::uint32_t slots_of(std::string_view address) const;
    [[nodiscard]] std::size_t waiting_of(std::string_view address) const;
    [[nodiscard]] std::uint64_t storage_of(std::string_view address) const;
    [[nodiscard]] std::uint32_t occupied() const noexcept { return occupied_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }
    [[nodiscard]] std::uint64_t storage_in_use() const noexcept { return storage_used_; }
    [[nodiscard]] std::uint64_t memory_of(std::string_view address) const;
    [[nodiscard]] std::uint64_t memory_in_use() const noexcept { return memory_used_; }

  private:
    enum class Phase : std::uint8_t { Waiting, Head, StorageWait, Body, Served, Sending, Leaving };
    using Stamp = std::pair<Time, Id>;

    struct Entry {
        std::string_view address;  // the key of its record
        Phase phase = Phase::Waiting;
        Time since{};  // arrival while waiting; otherwise when it entered its phase
        bool prompt = false;
        std::uint64_t head_bytes = 0;
        std::uint64_t storage = 0;  // asked, and held once granted
        bool in_memory = false;     // `storage` is of body memory, not of body storage
        bool charged = false;       // its storage is held: from the grant until its answer begins
        std::uint64_t moved = 0;    // body bytes received or answer bytes taken in its phase
        std::string budget;         // Sending: the shared budget its answer holds
    };

    struct Address {
        std::size_t members = 0;  // connections of it that Admission knows: the record lives as long
        std::uint32_t slots = 0;  // held, those leaving included
        std::uint32_t leaving = 0;
        std::set<Id> line;             // waiting, oldest first
        std::set<Stamp> idle, prompt;  // the same, by whether their request is in
        std::set<Id> occupants;        // holding a slot
        std::set<Stamp> heads;         // occupants whose head is still arriving
        std::uint64_t storage = 0;     // held
        std::set<Id> storage_line;     // waiting for storage, oldest first
        std::uint64_t memory = 0;      // held
        std::set<Id> memory_line;      // waiting for memory, oldest first
        std::uint64_t head_bytes = 0;
    };
    using Addresses = std::map<std::string, Address, std::less<>>;
    using Ranked = std::set<std::pair<std::uint64_t, std::string_view>>;

    // Every index entry of an address comes out before it changes and goes back after.
    void unlist(const Addresses::iterator& address);
    void relist(Addresses::iterator address);
    template <class Change>
    void change(std::string_view address, Change&& apply);

    Entry* find(Id id);
    void enter(Id id, Entry& entry, Phase phase, Time now);
    void depart(Id id, Entry& entry);
    void uncharge(Entry& entry, Address& address);
    void shed_one(Time now);
    [[nodiscard]] std::optional<Id> overstayed_waiter(Time now) const;
    [[nodiscard]] Time shed_from() const;
    void admit(Id id, Time now);
    [[nodiscard]] bool grant_next(Time now);
    void ask_body(Id id, std::uint64_t bytes, bool in_memory, Time now);
    [[nodiscard]] std::uint64_t storage_budget() const noexcept;
    [[nodiscard]] bool grant_memory_next(Time now);
    [[nodiscard]] bool memory_preemption(Time now, Decisions& out);
    void give_way(Id id, Entry& entry, Time now, Decisions& out);
    [[nodiscard]] bool storage_preemption(Time now, Decisions& out);
    [[nodiscard]] bool slot_preemption(Time now, Decisions& out);
    [[nodiscard]] bool own_heads(Time now, Decisions& out);
    [[nodiscard]] bool budget_cuts(Time now, Decisions& out);
    [[nodiscard]] bool head_bytes_over(Time now, Decisions& out);
    [[nodiscard]] std::optional<Id> least_productive(const Address& address, Time now, bool heads_first,
                                                     std::uint64_t storage_at_most, bool in_memory = false) const;
    [[nodiscard]] double rate_of(const Entry& entry, Time now) const;

    AdmissionRules rules_;
    std::unordered_map<Id, Entry> entries_;
    Addresses addresses_;
    std::uint32_t occupied_ = 0;
    std::uint32_t leaving_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t storage_used_ = 0;
    std::uint64_t storage_limit_ = UINT64_MAX;  // what the disk can hold now
    std::uint64_t memory_used_ = 0;
    std::uint64_t head_used_ = 0;
    std::size_t storage_parties_ = 0;  // addresses holding or waiting for storage
    std::set<Stamp> idle_, prompt_;    // every waiting connection, by whether its request is in
    std::set<Stamp> heads_;            // every occupant whose head is still arriving
    // Addresses with a connection waiting below their slot share: (slots, oldest waiting).
    std::set<std::tuple<std::uint32_t, Id, std::string_view>> ready_;
    Ranked holders_;  // (slots held, not leaving) of each address holding any
    std::set<std::tuple<std::size_t, Id, std::string_view>> crowd_;  // (waiting, newest) of each address with any
    std::set<std::string_view> crowded_;  // holding their whole share with connections waiting
    std::set<std::tuple<std::uint64_t, Id, std::string_view>> storage_ready_;  // (held, oldest asking)
    Ranked storage_holders_;
    std::set<std::tuple<std::uint64_t, Id, std::string_view>> memory_ready_;  // (held, oldest asking)
    Ranked memory_holders_;
    Ranked head_holders_;
    // Shared answer budgets: their writers by address, and when a holder is to give way.
    std::map<std::string, std::map<std::string_view, std::set<Id>>, std::less<>> budgets_;
    std::map<std::string, Time, std::less<>> budget_due_;
    std::vector<Decision> pending_;  // sheds decided on arrival
};

// Requests queued by address and taken in turn, one address after another, so that the many
// requests of one address do not stand ahead of everyone else's. With a bound, a full queue gives
// up the newest request of the address with the most queued (which may be the newcomer).
template <class Job>
class FairQueue {
  public:
    explicit FairQueue(std::size_t bound = 0) : bound_(bound) {}

    // Queues `job`; the job that gives its place up, if the queue was full.
    [[nodiscard]] std::optional<Job> push(std::string_view address, Job job) {
        if (bound_ != 0 && size_ >= bound_) {
            auto heaviest = lines_.end();
            for (auto line = lines_.begin(); line != lines_.end(); ++line)
                if (heaviest == lines_.end() || line->second.size() > heaviest->second.size()) heaviest = line;
            const auto own = lines_.find(address);
            const std::size_t own_count = own == lines_.end() ? 0 : own->second.size();
            // Never displaces an equal: the newcomer's address would hold as many.
            if (heaviest == lines_.end() || own_count + 1 >= heaviest->second.size()) return job;
            Job displaced = std::move(heaviest->second.back());
            heaviest->second.pop_back();
            --size_;
            if (heaviest->second.empty()) forget(heaviest);
            queue(address, std::move(job));
            return displaced;
        }
        queue(address, std::move(job));
        return std::nullopt;
    }

    // The next job: the oldest of the address whose turn it is.
    [[nodiscard]] std::optional<Job> pop() {
        if (turns_.empty()) return std::nullopt;
        auto line = lines_.find(turns_.front());
        turns_.pop_front();
        Job job = std::move(line->second.front());
        line->second.pop_front();
        --size_;
        if (line->second.empty())
            lines_.erase(line);
        else
            turns_.push_back(line->first);
        return job;
    }

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Takes every job out, in no particular order.
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all;
        for (auto& [address, line] : lines_)
            for (Job& job : line) all.push_back(std::move(job));
        lines_.clear();
        turns_.clear();
        size_ = 0;
        return all;
    }

  private:
    using Lines = std::map<std::string, std::deque<Job>, std::less<>>;

    void queue(std::string_view address, Job job) {
        auto line = lines_.find(address);
        if (line == lines_.end()) {
            line = lines_.emplace(std::string(address), std::deque<Job>{}).first;
            turns_.push_back(line->first);
        }
        line->second.push_back(std::move(job));
        ++size_;
    }
    void forget(typename Lines::iterator line) {
        std::erase(turns_, line->first);
        lines_.erase(line);
    }

    std::size_t bound_;
    std::size_t size_ = 0;
    Lines lines_;
    std::deque<std::string> turns_;
};

// The one handler's requests in two kinds, each queued by address and taken in turn: those carrying a
// long body (an upload, which holds the handler long) and the rest. While both wait, the kinds take
// turns, so that uploads from many addresses hold a quick request up by one upload at most, and quick
// requests from many addresses cannot starve the uploads.
template <class Job>
class HandlerQueue {
  public:
    void push(std::string_view address, Job job, bool long_body) {
        (void)(long_body ? long_ : short_).push(address, std::move(job));
    }
    [[nodiscard]] std::optional<Job> pop() {
        const bool take_short = !short_.empty() && (long_.empty() || !short_last_);
        short_last_ = take_short;
        return take_short ? short_.pop() : long_.pop();
    }
    [[nodiscard]] bool empty() const noexcept { return short_.empty() && long_.empty(); }
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all = short_.clear();
        for (Job& job : long_.clear()) all.push_back(std::move(job));
        return all;
    }

  private:
    FairQueue<Job> short_;
    FairQueue<Job> long_;
    bool short_last_ = false;
};

}  // namespace Zarn::Build::Registry::Detail
