// Admission: who holds the server's scarce resources (connection slots, waiting places, body
// storage, request-head bytes, a shared answer budget), shared max-min fairly between units: a
// connection's client address, or once its head presents a known credential, its account (addresses
// cost an attacker nothing); with preemption whenever a unit waits for what another holds more of.
//
// It decides and nothing else: no sockets, no clock (time comes in), no I/O. The I/O loop turns
// events into calls and carries out what next() returns. A slot's phases go in one order, and a call
// made in another phase is a fault of its caller (asserted, and ignored when asserts are off):
//   Admission admission(rules);
//   if (admission.accepting(now)) admission.arrive(id, address, now);     // else leave the backlog
//   admission.known_caller(id, account, now);    // its head names a known caller: its account's now
//   admission.ask_storage(id, length, now);      // Head -> StorageWait
//   admission.granted(id);                       // once granted: how much of the body may be read
//   admission.body_progress(id, received, now);  // Body (-> StorageWait for its next step)
//   admission.queued(id, now);                   // Head or Body -> Queued
//   admission.answering(id, {}, now);            // -> Sending; draining(): Sending -> Draining
//   for (const Decision& decision : admission.next(now).decisions) carry_out(decision);
//   admission.leave(id);                         // a connection closed
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

using AdmissionClock = std::chrono::steady_clock;

// Where a request body is held while it is read and handled: in a file or in memory.
inline constexpr std::size_t kBodyPools = 2;

// An address's bodies of one such pool: bytes held, when they last came back whole (0 never, else
// a count, and the time), the most held at once since the address last held none for the tenure,
// and the connections whose bodies wait for some, oldest first.
struct HeldBodies {
    std::uint64_t bytes = 0;
    std::uint64_t released = 0;
    AdmissionClock::time_point emptied{};
    std::uint64_t lately = 0;
    std::set<std::uint64_t> line;
};

struct AdmissionRules {
    std::uint32_t slots = 256;             // connections read or written at once
    std::uint32_t slots_per_address = 64;  // of them, to one address
    std::uint32_t waiting_places = 256;    // accepted connections waiting unread for a slot
    // A waiting connection may give its place up to a newcomer once it has waited this long without
    // its request head in its socket, or five times as long with it while its address's line moves:
    // a prompt burst is served in full while a line that cannot move cannot hold the way in.
    std::chrono::milliseconds waiting_grace{1000};
    // Once an address waits for what another holds more of, the other gives a unit up within this.
    std::chrono::milliseconds give_way{1000};
    // An address holding one slot more than the waiter gives up only an occupant seated this long:
    // equals take turns at this pace instead of trading a slot back and forth.
    std::chrono::milliseconds tenure{10000};
    // A head still arriving this long gives its slot to a waiting connection of an address holding
    // fewer slots than its own, or of its own.
    std::chrono::milliseconds head_grace{2000};
    std::uint64_t storage_bytes = std::uint64_t{64} << 26;  // request bodies stored at once
    std::uint64_t head_bytes = std::uint64_t{64} << 20;     // request heads buffered at once
    // Request bodies read into memory at once (those too short for a file), shared as storage is.
    std::uint64_t memory_bytes = std::uint64_t{64} << 20;
    // Room in storage is granted a body this much at a time, as its bytes come: a slow body holds
    // what it sent. A body in memory is granted whole.
    std::uint64_t body_step = std::uint64_t{1} << 20;
    // An occupant is seen to move each time it moved this many bytes more. It only orders one
    // address's own occupants for which goes first; between addresses no rate decides anything.
    std::uint64_t progress_bytes = 4096;
};

enum class Verdict : std::uint8_t {
    Admit,  // a waiting connection gets its slot: read it
    Shed,   // a waiting connection gives its place up: answer it busy, unread, and drain it
    Grant,  // a body may be read into storage
    // An occupant whose request is complete must leave: answer it busy and drain it. One queued for
    // the handler is taken back from the queue; when the handler has it already, handling() says so.
    Busy,
    Cut,  // an occupant must leave and may without an answer: close it (a writer by a reset)
    // A body the disk has no room for, which nothing held could make room for: answer it as a
    // storage failure (the server's, not the client's) and drain it.
    NoRoom,
};

struct Decision {
    Verdict verdict = Verdict::Admit;
    std::uint64_t id = 0;
    friend bool operator==(const Decision&, const Decision&) = default;
};

struct Decisions {
    std::vector<Decision> decisions;
    // When next() has something to decide again, unless an event comes first; max() for never.
    AdmissionClock::time_point wake = AdmissionClock::time_point::max();
};

// The shared budget an answer holds (a queue listing), and the part of it that is its caller's (a
// user's); a part is shared between addresses as the whole budget is.
struct SharedBudget {
    std::string_view name;
    std::string_view part;
};

// Connection ids must rise with arrival. Not thread-safe: the I/O loop owns it.
class Admission {
  public:
    using Time = AdmissionClock::time_point;
    using Id = std::uint64_t;

    explicit Admission(AdmissionRules rules);

    // Whether to take a connection off the listen backlog: while a waiting place is free, or one may
    // be given up. A full line of prompt requests that moves keeps the backlog shut for a while.
    [[nodiscard]] bool accepting(Time now) const;
    // An accepted connection waits for a slot; beyond the places, the newest waiter of the address
    // with the most waiting is shed (the newcomer itself when that is its address).
    void arrive(Id id, std::string_view address, Time now);
    // A waiting connection's request head is complete in its socket.
    void request_seen(Id id);

    // The bytes a slot's request head holds so far (once more when it is complete): counted until
    // its answer begins.
    void head_bytes(Id id, std::uint64_t bytes);
    // A complete head presents the credential of `account`: from now on the connection's slot, head
    // bytes, body room and handler turns are that account's, whatever address it came from, so that
    // many addresses of one account weigh as one holder. Before its head, a connection is its address's.
    // An account holds at most the slots of an address: false when this head would take it past them,
    // and must leave answered busy (as after Verdict::Busy; its address has its slot back either way).
    [[nodiscard]] bool known_caller(Id id, std::string_view account, Time now);
    // The name that an account's holdings go by, beside addresses (which never begin with '@').
    [[nodiscard]] static std::string account_unit(std::string_view account);
    // A complete head whose body of `bytes` is to be stored; it is read as far as granted, a step at a time.
    void ask_storage(Id id, std::uint64_t bytes, Time now);
    // A complete head whose body is to be read into memory; it is read as far as granted.
    void ask_memory(Id id, std::uint64_t bytes, Time now);
    // How much of its body (from its start) a connection may have read: what its grants add up to.
    [[nodiscard]] std::uint64_t granted(Id id) const;
    // What body storage can hold now (the disk's free space, less a reserve, and the bodies it
    // already holds): the budget is the lesser of this and the rules'. Grants already made stay.
    void limit_storage(std::uint64_t bytes) noexcept { pools_[kStorage].limit = bytes; }
    // Body bytes received so far; once they reach what was granted, the body asks for its next step.
    void body_progress(Id id, std::uint64_t received, Time now);
    // Its complete request is queued for the handler, which may not have taken it yet.
    void queued(Id id, Time now);
    // The handler has its request: it stays until answered.
    void handling(Id id);
    // Its answer is being written; `budget` names the shared budget its body holds, if any.
    void answering(Id id, SharedBudget budget, Time now);
    // Answer bytes its reader has taken since the answer began.
    void answer_progress(Id id, std::uint64_t delivered, Time now);
    // Its answer is written and it only drains what its client still sends: its slot is free to
    // anyone who waits.
    void draining(Id id, Time now);
    // A caller of `address` was refused for want of `budget`'s room (or of its part's): one holder of
    // it gives way by the rule between addresses.
    void budget_waited(SharedBudget budget, std::string_view address, Time now);
    // The connection is gone (an id already cut or shed is ignored).
    void leave(Id id);

    // What is due now, in order; the state already reflects it (a cut or shed connection is gone,
    // a busy one leaving).
    [[nodiscard]] Decisions next(Time now);
    // Whether the heads held are past their bound, and who gives way for it (as next() would say):
    // asked after each read, so that the bound holds read by read, not only at the end of a turn in
    // which many connections' heads grew at once.
    [[nodiscard]] bool heads_past_bound() const noexcept { return head_used_ > rules_.head_bytes; }
    [[nodiscard]] Decisions heads_giving_way(Time now);

    [[nodiscard]] std::uint32_t slots_of(std::string_view address) const;
    [[nodiscard]] std::size_t waiting_of(std::string_view address) const;
    [[nodiscard]] std::uint64_t storage_of(std::string_view address) const { return held_of(address, kStorage); }
    [[nodiscard]] std::uint64_t memory_of(std::string_view address) const { return held_of(address, kMemory); }
    [[nodiscard]] std::uint32_t occupied() const noexcept { return occupied_; }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }
    [[nodiscard]] std::uint64_t storage_in_use() const noexcept { return pools_[kStorage].used; }
    [[nodiscard]] std::uint64_t memory_in_use() const noexcept { return pools_[kMemory].used; }
    [[nodiscard]] std::uint64_t head_bytes_in_use() const noexcept { return head_used_; }
    // Whether a body waits for storage: only then does the storage limit decide anything.
    [[nodiscard]] bool storage_asked() const noexcept { return !pools_[kStorage].ready.empty(); }

  private:
    enum class Phase : std::uint8_t {
        Waiting,      // for a slot, unread
        Head,         // its head arriving
        StorageWait,  // its body waiting for storage (its first step, or its next one)
        Body,         // its body being read
        Queued,       // its request queued for the handler
        Handling,     // the handler has it
        Sending,      // its answer being written
        Draining,     // its answer written, its input drained until it closes
        Leaving,      // answered busy after giving way: gone once closed
    };
    using Stamp = std::pair<Time, Id>;
    // Where a body is held while it is read and handled: in a file (storage) or in memory. Each is
    // its own budget, shared by the same rule.
    using Pool = std::size_t;
    static constexpr Pool kStorage = 0;
    static constexpr Pool kMemory = 1;
    static constexpr Pool kPools = kBodyPools;

    struct Entry {
        std::string_view address;  // the key of its record
        Phase phase = Phase::Waiting;
        Time since{};    // arrival while waiting; otherwise when it entered its phase
        Time moving{};   // when it last moved `progress_bytes`, or entered its phase
        Time stirred{};  // when it last moved a byte, or entered its phase
        Time seated{};   // when it got its slot
        bool prompt = false;
        std::uint64_t head_bytes = 0;
        std::uint64_t declared = 0;    // its body's whole length, when it asks for room
        std::uint64_t storage = 0;     // held: what its grants add up to, until its answer begins
        std::uint64_t asking = 0;      // the step it waits for
        Pool pool = kStorage;          // which budget `storage` is of
        std::uint64_t moved = 0;       // body bytes received or answer bytes taken in its phase
        std::uint64_t moved_seen = 0;  // `moved` when `moving` was last stamped
        std::string budget;            // Sending: the shared budget its answer holds, and its part
        std::string part;
    };

    using Held = HeldBodies;

    struct Address {
        std::size_t members = 0;  // connections of it that Admission knows: the record lives as long
        std::uint32_t slots = 0;  // held, those leaving and draining included
        std::uint32_t leaving = 0;
        Time admitted{};                     // when a waiter of it last got a slot
        std::set<Id> line;                   // waiting, oldest first
        std::set<Stamp> idle, prompt;        // the same, by whether their request is in
        std::set<Stamp> heads;               // occupants whose head is still arriving
        std::set<Stamp> parked;              // bodies waiting for storage
        std::set<Stamp> queued;              // requests queued for the handler, complete bodies included
        std::set<Stamp> moving;              // bodies read and answers written, by when they last moved
        std::set<Stamp> drains;              // connections that only drain after their answer
        std::array<Held, kBodyPools> pools;  // of each pool
        std::uint64_t head_bytes = 0;
        [[nodiscard]] std::uint32_t holding() const noexcept {
            return slots - leaving - static_cast<std::uint32_t>(drains.size());
        }
    };
    using Addresses = std::map<std::string, Address, std::less<>>;
    using Asking = std::tuple<std::uint64_t, std::uint64_t, Id, std::string_view>;
    [[nodiscard]] static Asking ask_of(const Held& bodies, std::string_view name);
    using Ranked = std::set<std::pair<std::uint64_t, std::string_view>>;

    // Every index entry of an address comes out before it changes and goes back after.
    void unlist(const Addresses::iterator& address);
    void relist(Addresses::iterator address);
    template <class Change>
    void change(std::string_view address, Change&& apply);

    Entry* find(Id id);
    Address& address_of(const Entry& entry);
    void enter(Id id, Entry& entry, Phase phase, Time now);
    void depart(Id id, Entry& entry);
    void uncharge(Entry& entry, Address& address, Time now);
    void let_head_go(Entry& entry, Address& address);
    void forget_lately(Held& bodies, Time now) const;
    void progressed(Id id, Entry& entry, std::uint64_t moved, Time now);
    void shed_one(Time now);
    [[nodiscard]] std::optional<Id> overstayed_waiter(Time now) const;
    [[nodiscard]] Time shed_from() const;
    [[nodiscard]] Time stuck_from(const Address& address) const;
    void admit(Id id, Time now);
    void ask_body(Id id, std::uint64_t bytes, Pool pool, Time now);
    [[nodiscard]] bool grant_next(Pool pool, Time now);
    [[nodiscard]] std::uint64_t budget_of(Pool pool) const noexcept;
    [[nodiscard]] std::uint64_t share_of(Pool pool) const noexcept;
    [[nodiscard]] std::uint64_t held_of(std::string_view address, Pool pool) const;
    [[nodiscard]] std::uint64_t step_of(const Entry& entry) const noexcept;
    void give_way(Id id, Entry& entry, Time now, Decisions& out);
    [[nodiscard]] bool draining_cut(Time now, Decisions& out);
    [[nodiscard]] bool storage_preemption(Pool pool, Time now, Decisions& out);
    [[nodiscard]] bool disk_full(Pool pool, Time now, Decisions& out);
    [[nodiscard]] bool slot_preemption(Time now, Decisions& out);
    [[nodiscard]] bool own_heads(Time now, Decisions& out);
    [[nodiscard]] bool budget_cuts(Time now, Decisions& out);
    [[nodiscard]] bool head_bytes_over(Time now, Decisions& out);
    [[nodiscard]] std::optional<Id> head_to_give(const Address& address) const;
    [[nodiscard]] std::optional<Id> slot_to_give(const Address& address, bool beyond, Time now) const;
    [[nodiscard]] std::optional<Id> body_to_give(const Address& address, Pool pool, std::uint64_t largest,
                                                 Time now) const;
    [[nodiscard]] bool first_to_go(Id id, Id other, Time now) const;
    [[nodiscard]] std::optional<std::pair<Time, Id>> stopped_occupant(const Address& address, Time now,
                                                                      Time& wake) const;
    [[nodiscard]] std::optional<Id> stuck_body(Pool pool, Id front) const;
    [[nodiscard]] std::optional<Id> late_head(Time now, Time& wake) const;
    [[nodiscard]] double rate_of(const Entry& entry, Time now) const;

    AdmissionRules rules_;
    std::unordered_map<Id, Entry> entries_;
    Addresses addresses_;
    std::uint32_t occupied_ = 0;
    std::uint32_t leaving_ = 0;
    std::size_t waiting_ = 0;
    // Of each pool: what it holds, what requests taken back from the handler's queue still hold of
    // it, the bodies holding some and of them those waiting for a next step, how often an address's
    // holding came back whole, what the disk allows (storage), and the addresses asking for some,
    // (held, when it last held none, oldest asking): light users first.
    struct PoolState {
        std::uint64_t used = 0;
        std::uint64_t leaving = 0;
        std::size_t bodies = 0;
        std::size_t stalled = 0;
        std::uint64_t releases = 0;
        std::uint64_t limit = UINT64_MAX;
        std::set<Asking> ready;
        std::set<std::pair<std::uint64_t, std::string_view>> holders;
        std::size_t askers_holding_none = 0;  // of `ready`, those not among `holders`
    };
    std::array<PoolState, kBodyPools> pools_;
    std::uint64_t head_used_ = 0;
    std::set<Stamp> idle_, prompt_;  // every waiting connection, by whether its request is in
    std::set<Stamp> heads_;          // every occupant whose head is still arriving
    std::set<Stamp> draining_;       // every occupant that only drains
    // Addresses with a connection waiting below their slot share: (slots, oldest waiting).
    std::set<std::tuple<std::uint32_t, Id, std::string_view>> ready_;
    Ranked holders_;  // (slots held, neither leaving nor draining) of each address holding any
    // (waiting, when one of them last got a slot, newest) of each address with any: of addresses with
    // as many waiting, the one served last is the busy one, and gives way before a light user.
    std::set<std::tuple<std::size_t, Time, Id, std::string_view>> crowd_;
    std::set<std::string_view> crowded_;  // holding their whole share with connections waiting
    // Of those, when their line stopped moving: since their oldest waiter came or one was let in.
    std::set<std::pair<Time, std::string_view>> stuck_;
    Ranked head_holders_;
    // Shared answer budgets: their writers by address, and when a holder is to give way to whom.
    struct BudgetWait {
        Time due;
        std::string address;
    };
    std::map<std::string, std::map<std::string_view, std::set<Id>>, std::less<>> budgets_;
    std::map<std::pair<std::string, std::string>, BudgetWait, std::less<>> budget_due_;
    std::vector<Decision> pending_;  // sheds decided on arrival
};

}  // namespace Zarn::Build::Registry::Detail
