// ActionQueue: the sequence, its free keys and the leases kept in step.
#include "Zarn/Build/Registry/ActionQueue.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace Zarn::Build::Registry {

namespace {

// The view borrows the array, so it is good only while that key exists.
std::string_view text_of(const std::array<char, ActionQueue::kKeyLength>& key) noexcept {
    return {key.data(), key.size()};
}

// `text` holds kKeyLength characters.

ActionQueue::Key key_of(std::string_view text) noexcept {
    // Left uninitialised because the copy fills it. Longer text would be written past the end, so
    // `enqueue` and `queued` check the length before calling.
    ActionQueue::Key key;
    std::ranges::copy(text, key.begin());
    return key;
}

}  // namespace

// One counter serves every queue in the process, so two queues never draw the same value.
// `fetch_add` returns the old count, which makes the first value drawn 1.
std::uint64_t ActionQueue::Generation::next() noexcept {
    // Only uniqueness matters, so no ordering with other memory is needed.
    static std::atomic<std::uint64_t> drawn{0};
    return drawn.fetch_add(1, std::memory_order_relaxed) + 1;
}

ActionQueue::Numbers::const_iterator ActionQueue::queued(std::string_view key) const {
    // A key of another length is simply not queued. The test has to come before `key_of`, which
    // copies without checking.
    return key.size() == kKeyLength ? numbers_.find(key_of(key)) : numbers_.end();
}

bool ActionQueue::holds(std::string_view key) const { return queued(key) != numbers_.end(); }

std::optional<std::size_t> ActionQueue::enqueue(std::span<const std::string_view> keys) {
    // The whole request is checked before anything changes, so the throw leaves the queue as it
    // was.
    if (std::ranges::any_of(keys, [](std::string_view key) { return key.size() != kKeyLength; })) {
        throw std::invalid_argument("ActionQueue: action key of the wrong length");
    }
    // One growth of the index for the whole request, never past what the bound lets it hold.
    numbers_.reserve(std::min(numbers_.size() + keys.size(), max_keys_ + 1));
    const std::uint64_t first_number = next_number_;
    for (const std::string_view key : keys) {
        // A key already queued, or repeated in the request, keeps its earlier number and is not
        // counted.
        const auto [entry, appended] = numbers_.try_emplace(key_of(key), next_number_);
        if (!appended) continue;
        // Tested after the insertion so that duplicates cost nothing. With a bound of 3 and A and
        // B queued, a request for A, C, D passes A, brings C to 3, then D to 4, and both C and D
        // are taken back.
        if (numbers_.size() > max_keys_) {
            take_back(keys, first_number);
            return std::nullopt;
        }
        ++next_number_;
        // Numbers only grow here, so the end is the right hint. A leased key gets its entry from
        // `drop_lease` instead.
        if (!leases_.contains(key)) free_.emplace_hint(free_.end(), entry->second, &entry->first);
    }
    if (next_number_ != first_number) generation_.advance();
    return next_number_ - first_number;
}

void ActionQueue::take_back(std::span<const std::string_view> keys, std::uint64_t first_number) {
    // The request's own keys are the ones numbered from `first_number` on; earlier ones stay.
    for (const std::string_view key : keys) {
        const auto entry = queued(key);
        if (entry != numbers_.end() && entry->second >= first_number) numbers_.erase(entry);
    }
    // The erased keys' pointers dangle by now, but the range is found by number and they are not
    // read.
    free_.erase(free_.lower_bound(first_number), free_.end());
    next_number_ = first_number;
    generation_.advance();
}

void ActionQueue::purge_expired(std::int64_t now) {
    // A lease expiring exactly at `now` is expired. `drop_lease` removes the front entry, which is
    // what ends the loop.
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
        drop_lease(leases_.find(expiries_.begin()->second));
    }
}

std::optional<std::string_view> ActionQueue::first_free() const {
    if (free_.empty()) return std::nullopt;
    return text_of(*free_.begin()->second);
}

// An expired lease is still found until `purge_expired` runs.
const ActionLeaseRecord* ActionQueue::find_lease(std::string_view key) const {
    const auto found = leases_.find(key);
    return found == leases_.end() ? nullptr : &found->second;
}

const ActionLeaseRecord& ActionQueue::store_lease(ActionLeaseRecord lease) {
    // Dropping the old lease puts a queued key back into `free_`, so the removal from `free_` must
    // follow it.
    if (const auto held = leases_.find(lease.action_key); held != leases_.end()) drop_lease(held);
    if (const auto entry = queued(lease.action_key); entry != numbers_.end()) free_.erase(entry->second);
    std::string key = lease.action_key;
    const auto stored = leases_.emplace(std::move(key), std::move(lease)).first;
    // Read from the stored record, since `lease` has been moved from.
    expiries_.emplace(stored->second.expires_epoch, stored->first);
    generation_.advance();
    return stored->second;
}

const ActionLeaseRecord& ActionQueue::renew(std::string_view key, std::int64_t expires_epoch) {
    const auto lease = leases_.find(key);
    if (lease == leases_.end()) throw std::logic_error("ActionQueue: renewal of a key without a lease");
    // The entry is found by its old time, so it must go before the record is overwritten.
    expiries_.erase({lease->second.expires_epoch, lease->first});
    lease->second.expires_epoch = expires_epoch;
    expiries_.emplace(expires_epoch, lease->first);
    return lease->second;
}

void ActionQueue::complete(std::string_view key) {
    // The lease goes first because dropping it frees the key again; the lines below then remove
    // that entry while its number can still be read.
    if (const auto lease = leases_.find(key); lease != leases_.end()) drop_lease(lease);
    if (const auto entry = queued(key); entry != numbers_.end()) {
        free_.erase(entry->second);
        numbers_.erase(entry);
    }
    generation_.advance();
}

void ActionQueue::drop_lease(MapBy<ActionLeaseRecord>::iterator lease) {
    expiries_.erase({lease->second.expires_epoch, lease->first});
    // The key returns under its old number and so to its old place: with 5 and 6 free, a dropped
    // lease on 4 makes it first again.
    if (const auto entry = queued(lease->first); entry != numbers_.end()) free_.emplace(entry->second, &entry->first);
    // Erased last, as the steps above read the record through the iterator.
    leases_.erase(lease);
    generation_.advance();
}

void ActionQueue::clear() noexcept {
    next_number_ = 0;
    numbers_.clear();
    free_.clear();
    leases_.clear();
    expiries_.clear();
    generation_.advance();
}

std::vector<std::string_view> ActionQueue::free_keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(free_.size());
    visit_free_keys([&keys](std::string_view key) { keys.push_back(key); });
    return keys;
}

// `leases_` may also hold keys that are not queued, so its size is not the count of this result.
std::vector<std::string_view> ActionQueue::leased_queued_keys() const {
    std::vector<std::string_view> keys;
    visit_leased_queued_keys([&keys](std::string_view key) { keys.push_back(key); });
    return keys;
}

}  // namespace Zarn::Build::Registry
