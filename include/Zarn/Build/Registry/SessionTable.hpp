// SessionTable: the browser sessions by digest, bounded per account and in all.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Build/Registry/TrackedMap.hpp"

namespace Zarn::Build::Registry {

// Reads like the map of sessions by digest. A session lives in memory for a day, so one account
// logging in as fast as its password checks allow would otherwise grow the table by gigabytes: an
// account keeps at most `per_account` sessions, and a new one ends its oldest; the table keeps at
// most `total`, and a new session in a full table ends the oldest session of the account holding
// the most, the new session counted to its account (so an account holding as many as the most ends
// its own; of other equals, the one whose oldest is oldest ends one), so that accounts holding few, an
// administrator's among them, keep theirs while others fill the table, and no login is ever refused
// for room. Every change costs O(log n) and a walk over one account's sessions at most; expired
// sessions are found first to expire first, never by a walk over the table. changes() names every
// digest added or ended.
//
//   sessions.end_expired(now);
//   sessions.add(std::move(minted.record));  // may end an older session of the account, or another's
class SessionTable {
  public:
    using Map = MapBy<SessionRecord>;
    using const_iterator = Map::const_iterator;

    static constexpr std::size_t kMaxSessionsPerAccount = 64;
    static constexpr std::size_t kMaxSessions = 16384;
    struct Bounds {
        std::size_t per_account = kMaxSessionsPerAccount;  // at least 1
        std::size_t total = kMaxSessions;                  // at least 1
    };

    SessionTable() = default;
    explicit SessionTable(Bounds bounds) : bounds_(bounds) {}

    [[nodiscard]] const_iterator begin() const noexcept { return records_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return records_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] bool contains(std::string_view digest) const { return records_.contains(digest); }
    [[nodiscard]] const_iterator find(std::string_view digest) const { return records_.find(digest); }
    [[nodiscard]] const SessionRecord& at(std::string_view digest) const { return records_.at(digest); }
    [[nodiscard]] Bounds bounds() const noexcept { return bounds_; }

    // Stores a session under its `session_sha256` after making room within the bounds; returns how
    // many sessions that ended.
    std::size_t add(SessionRecord record);
    // Ends the session of that digest (a logout); false when there is none.
    bool erase(std::string_view digest);
    // Ends every session of `username` (its credentials changed); returns how many.
    std::size_t erase_user(std::string_view username);
    // Ends every session that has expired at `now` (0 < expires_epoch < now); returns how many.
    std::size_t end_expired(std::int64_t now);
    // Moves the end of a stored session; false when there is none.
    bool set_expiry(std::string_view digest, std::int64_t expires_epoch);
    void clear() noexcept;

    [[nodiscard]] const ChangedKeys& changes() const noexcept { return records_.changes(); }
    void forget_changes() noexcept { records_.forget_changes(); }

  private:
    // Orders sessions by their end, then by when they were added: with one lifetime for all, the
    // first is the oldest. A session that never ends (0) comes last.
    struct Age {
        std::int64_t ends = 0;
        std::uint64_t sequence = 0;
        auto operator<=>(const Age&) const = default;
    };
    // Digests and names are views of the keys of records_ and accounts_, whose nodes never move.
    using ByAge = std::map<Age, std::string_view>;
    using Accounts = std::map<std::string, ByAge, std::less<>>;
    // An account in the order of its claim on the table's room: most sessions first, then oldest first.
    struct Holding {
        std::size_t count = 0;
        Age oldest;
        std::string_view username;
        bool operator<(const Holding& other) const noexcept {
            if (count != other.count) return count > other.count;
            if (oldest != other.oldest) return oldest < other.oldest;
            return username < other.username;
        }
    };

    static Age age_of(std::int64_t expires_epoch, std::uint64_t sequence) noexcept;
    static Holding holding_of(Accounts::const_iterator account) noexcept;
    // The age under which the account holds `digest`; its sessions are few, so a walk over them is cheap.
    static ByAge::const_iterator place_in(const ByAge& sessions, std::string_view digest) noexcept;
    void end_session(Accounts::iterator account, ByAge::const_iterator session);
    void end_oldest_of(Accounts::iterator account) { end_session(account, account->second.begin()); }
    // The account that ends a session to make room, in a full table, for a new one of `username`.
    Accounts::iterator giving_way_to(std::string_view username);

    Bounds bounds_;
    TrackedMap<SessionRecord> records_;
    Accounts accounts_;
    ByAge by_age_;
    std::set<Holding> holdings_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace Zarn::Build::Registry
