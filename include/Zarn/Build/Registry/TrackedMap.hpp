// TrackedMap: a map of records by name that notes which names changed, and ChangedKeys, the note itself.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry {

// The keys of a table that changed since the head snapshot last took them, or "everything" for a
// table that is new, cleared or moved: the head snapshot brings only those entries up to date, so
// that a change costs it what changed, not the size of the table. A key is noted before its change,
// so that a failure to note it leaves the table as it was; a key noted that did not change in the
// end costs one lookup.
class ChangedKeys {
  public:
    ChangedKeys() = default;
    // A table copied or moved in or out is another table: everything in both counts as changed.
    ChangedKeys(const ChangedKeys& /*other*/) noexcept {}
    ChangedKeys(ChangedKeys&& other) noexcept { other.mark_all(); }
    ChangedKeys& operator=(const ChangedKeys& other) noexcept {
        if (this != &other) mark_all();
        return *this;
    }
    ChangedKeys& operator=(ChangedKeys&& other) noexcept {
        mark_all();
        other.mark_all();
        return *this;
    }
    ~ChangedKeys() = default;

    void mark(std::string_view key) {
        if (!all_) keys_.emplace(key);
    }
    void mark_all() noexcept {
        all_ = true;
        keys_.clear();
    }
    [[nodiscard]] bool any() const noexcept { return all_ || !keys_.empty(); }
    [[nodiscard]] bool all() const noexcept { return all_; }
    // Empty when all() holds.
    [[nodiscard]] const SortedSet& keys() const noexcept { return keys_; }
    // Called once the head snapshot holds every change noted.
    void forget() noexcept {
        all_ = false;
        keys_.clear();
    }

  private:
    SortedSet keys_;
    bool all_ = true;  // a new table has never been taken
};

// Reads like the map of records by name, and notes in changes() the name of every record inserted,
// replaced, erased or handed out for change (operator[] and the mutable at). Iteration and find hand
// out records for reading only.
//
//   users.insert_or_assign(name, record);          // notes `name`
//   users.erase_if([](const auto& entry) { ... });  // notes every name erased
template <typename Record>
class TrackedMap {
  public:
    using Map = MapBy<Record>;
    using const_iterator = typename Map::const_iterator;

    [[nodiscard]] const_iterator begin() const noexcept { return records_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return records_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] bool contains(std::string_view key) const { return records_.contains(key); }
    [[nodiscard]] std::size_t count(std::string_view key) const { return records_.contains(key) ? 1 : 0; }
    [[nodiscard]] const_iterator find(std::string_view key) const { return records_.find(key); }
    [[nodiscard]] const Record& at(std::string_view key) const {
        const auto stored = records_.find(key);
        if (stored == records_.end()) throw std::out_of_range("TrackedMap::at: no such key");
        return stored->second;
    }

    // Records open to change.
    [[nodiscard]] Record& at(std::string_view key) {
        const auto stored = records_.find(key);
        if (stored == records_.end()) throw std::out_of_range("TrackedMap::at: no such key");
        changes_.mark(key);
        return stored->second;
    }
    [[nodiscard]] Record& operator[](const std::string& key) {
        changes_.mark(key);
        return records_[key];
    }

    // Both by reference, as the map takes them: a key read from the record moved in stays whole.
    template <typename Key, typename Stored>
    void insert_or_assign(Key&& key, Stored&& record) {
        changes_.mark(key);
        records_.insert_or_assign(std::forward<Key>(key), std::forward<Stored>(record));
    }
    // Removes the record of that name; false when there is none.
    bool erase(std::string_view key) {
        const auto stored = records_.find(key);
        if (stored == records_.end()) return false;
        changes_.mark(key);
        records_.erase(stored);
        return true;
    }
    // Removes every record for which `doomed(entry)` holds; returns how many.
    template <typename Predicate>
    std::size_t erase_if(Predicate doomed) {
        std::size_t erased = 0;
        for (auto entry = records_.begin(); entry != records_.end();) {
            if (!doomed(std::as_const(*entry))) {
                ++entry;
                continue;
            }
            changes_.mark(entry->first);
            entry = records_.erase(entry);
            ++erased;
        }
        return erased;
    }
    void clear() noexcept {
        changes_.mark_all();
        records_.clear();
    }

    [[nodiscard]] const ChangedKeys& changes() const noexcept { return changes_; }
    void forget_changes() noexcept { changes_.forget(); }

  private:
    Map records_;
    ChangedKeys changes_;
};

}  // namespace Zarn::Build::Registry
