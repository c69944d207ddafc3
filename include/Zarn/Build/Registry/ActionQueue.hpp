// ActionQueue: the queued action keys in enqueue order and the leases on action keys, in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry {

// The queue is a sequence of distinct action keys; a lease never takes a key out of it, only a
// completed action does. Leases cover queued keys and keys leased by name alike, one per key.
// Every operation costs what its own request holds, whatever the length of the queue: membership is
// a hash lookup, the first key without a lease is the head of an ordered map of the free keys by
// enqueue number, and expired leases are found through an index by expiry.
//
//   ActionQueue queue;
//   queue.enqueue(keys);                       // the count appended, or none when the queue is full
//   queue.purge_expired(now);
//   if (auto key = queue.first_free()) queue.store_lease({.action_key = std::string(*key), ...});
class ActionQueue {
  public:
    // An unbounded queue would let one publisher fill the memory. Every queued key costs about 170
    // bytes (index node, free-map node and bucket), so a million hold about 170 MB, and a million is
    // two of the largest requests, more than a build queues at once.
    // Leased keys count too: they stay in the sequence, and in memory, until their result arrives.
    static constexpr std::size_t kMaxQueuedKeys = 1'000'000;
    // Action keys are 64 lowercase hex digits; the queue keeps them in place, without an allocation.
    static constexpr std::size_t kKeyLength = 64;

    explicit ActionQueue(std::size_t max_keys = kMaxQueuedKeys) : max_keys_(max_keys) {}
    ActionQueue(const ActionQueue&) = delete;
    ActionQueue& operator=(const ActionQueue&) = delete;
    // The maps move their nodes, so the views between them stay valid.
    ActionQueue(ActionQueue&&) noexcept = default;
    ActionQueue& operator=(ActionQueue&&) noexcept = default;

    // Appends, in order, each of `keys` (each kKeyLength long) that the queue does not hold yet, once,
    // and returns how many it appended. When that would take the queue past its bound it appends none
    // and returns nothing.
    [[nodiscard]] std::optional<std::size_t> enqueue(std::span<const std::string_view> keys);
    // Keys in the sequence, leased ones included.
    [[nodiscard]] std::size_t size() const noexcept { return numbers_.size(); }
    [[nodiscard]] std::size_t max_keys() const noexcept { return max_keys_; }
    [[nodiscard]] bool holds(std::string_view key) const;
    // Names the queue's present keys and leases: it changes with every change to either (a renewal,
    // which only moves an expiry, excepted), and no other state of this or any other queue in the
    // process has it. Whatever was rendered from a state is up to date while this stays the same.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.value(); }

    // Drops every lease whose expiry has come (expires_epoch <= now); its key, when queued, is free again.
    void purge_expired(std::int64_t now);
    // The first queued key, in queue order, without a lease.
    [[nodiscard]] std::optional<std::string_view> first_free() const;
    [[nodiscard]] const ActionLeaseRecord* find_lease(std::string_view key) const;
    // Stores `lease` under its action key, replacing a lease of that key.
    const ActionLeaseRecord& store_lease(ActionLeaseRecord lease);
    // Moves the expiry of the key's lease, which must exist.
    const ActionLeaseRecord& renew(std::string_view key, std::int64_t expires_epoch);
    // Ends the key's lease and takes the key out of the queue.
    void complete(std::string_view key);
    void clear() noexcept;

    // Every lease, in byte-wise key order.
    [[nodiscard]] const MapBy<ActionLeaseRecord>& leases() const noexcept { return leases_; }
    // The queued keys without a lease, in queue order.
    [[nodiscard]] std::vector<std::string_view> free_keys() const;
    // The keys of the leases, in key order, that are queued.
    [[nodiscard]] std::vector<std::string_view> leased_queued_keys() const;
    // The same keys handed to `visit` one by one, without collecting them first.
    template <typename Visit>
    void visit_free_keys(Visit&& visit) const {
        for (const auto& [number, key] : free_) visit(std::string_view(key->data(), key->size()));
    }
    template <typename Visit>
    void visit_leased_queued_keys(Visit&& visit) const {
        for (const auto& [key, lease] : leases_) {
            if (holds(key)) visit(std::string_view(key));
        }
    }
    [[nodiscard]] std::size_t free_count() const noexcept { return free_.size(); }

    using Key = std::array<char, kKeyLength>;

  private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
        }
    };
    using Numbers = std::unordered_map<Key, std::uint64_t, KeyHash>;
    // A generation drawn from one process-wide count; a queue moved from draws a fresh one, so that
    // it never shares one with the queue that took its keys.
    class Generation {
      public:
        Generation() noexcept : value_(next()) {}
        Generation(Generation&& other) noexcept : value_(std::exchange(other.value_, next())) {}
        Generation& operator=(Generation&& other) noexcept {
            value_ = std::exchange(other.value_, next());
            return *this;
        }
        void advance() noexcept { value_ = next(); }
        [[nodiscard]] std::uint64_t value() const noexcept { return value_; }

      private:
        static std::uint64_t next() noexcept;
        std::uint64_t value_;
    };

    [[nodiscard]] Numbers::const_iterator queued(std::string_view key) const;
    // Undoes an enqueue of `keys` that began at `first_number`.
    void take_back(std::span<const std::string_view> keys, std::uint64_t first_number);
    // Removes the lease and its expiry entry; a queued key goes back among the free ones.
    void drop_lease(MapBy<ActionLeaseRecord>::iterator lease);

    std::size_t max_keys_;
    std::uint64_t next_number_ = 0;
    // The sequence: each queued key with its enqueue number, which orders it.
    Numbers numbers_;
    // The queued keys without a lease by enqueue number, pointing at their keys in `numbers_`.
    std::map<std::uint64_t, const Key*> free_;
    MapBy<ActionLeaseRecord> leases_;
    // The leases by expiry, viewing their keys in `leases_`.
    std::set<std::pair<std::int64_t, std::string_view>> expiries_;
    Generation generation_;
};

}  // namespace Zarn::Build::Registry
