// SessionTable: the sessions and their indexes by account, by age and by holding, kept in step.
#include "Zarn/Build/Registry/SessionTable.hpp"

#include <limits>
#include <utility>

namespace Zarn::Build::Registry {

// The sequence number separates sessions that end at the same second, so both age-keyed maps can
// hold them side by side. An end of 0 or below sorts after the dated ones.
SessionTable::Age SessionTable::age_of(std::int64_t expires_epoch, std::uint64_t sequence) noexcept {
    // Only a positive end ever expires.
    return {.ends = expires_epoch > 0 ? expires_epoch : std::numeric_limits<std::int64_t>::max(), .sequence = sequence};
}

// Reads the account's first session, so the account must hold at least one.
SessionTable::Holding SessionTable::holding_of(Accounts::const_iterator account) noexcept {
    return {.count = account->second.size(), .oldest = account->second.begin()->first, .username = account->first};
}

// A linear scan, because an account's sessions are keyed by age and not by digest. Callers that
// found the digest in the records use the result without checking for the end.
SessionTable::ByAge::const_iterator SessionTable::place_in(const ByAge& sessions, std::string_view digest) noexcept {
    for (auto session = sessions.begin(); session != sessions.end(); ++session)
        if (session->second == digest) return session;
    return sessions.end();
}

void SessionTable::end_session(Accounts::iterator account, ByAge::const_iterator session) {
    // Copied first: both views die with the entries below.
    const Age age = session->first;
    const std::string digest(session->second);
    // The holding is computed from the account's current count and oldest session, so it has to be
    // removed before either changes.
    holdings_.erase(holding_of(account));
    account->second.erase(session);
    by_age_.erase(age);
    // An emptied account is dropped, which keeps holding_of from meeting one without sessions.
    if (account->second.empty())
        accounts_.erase(account);
    else
        holdings_.insert(holding_of(account));
    records_.erase(digest);
}

// With the newcomer and the largest account both at 3 sessions, the newcomer gives way; at 2
// against 3, the largest does. At least one holding must exist.
SessionTable::Accounts::iterator SessionTable::giving_way_to(std::string_view username) {
    // Counted before its new session is added, the newcomer holding as many as the most would hold
    // more than any once it is in.
    const auto newcomer = accounts_.find(username);
    if (newcomer != accounts_.end() && newcomer->second.size() >= holdings_.begin()->count) return newcomer;
    return accounts_.find(holdings_.begin()->username);
}

// Room is made before the insertion, first within the account and then in the whole table, so an
// account at its own bound frees a place before another has to give way. A bound of zero still
// admits the new session, since both loops stop once nothing is left to end.
std::size_t SessionTable::add(SessionRecord record) {
    (void)erase(record.session_sha256);  // a digest is never minted twice; a replaced record holds no room
    std::size_t ended = 0;
    // Looked up again each time: ending an account's last session takes the account away.
    for (auto account = accounts_.find(record.username);
         account != accounts_.end() && account->second.size() >= bounds_.per_account;
         account = accounts_.find(record.username)) {
        end_oldest_of(account);
        ++ended;
    }
    while (!records_.empty() && records_.size() >= bounds_.total) {
        end_oldest_of(giving_way_to(record.username));
        ++ended;
    }

    const Age age = age_of(record.expires_epoch, next_sequence_++);
    const std::string digest = record.session_sha256;
    const auto account = accounts_.try_emplace(record.username).first;
    records_.insert_or_assign(digest, std::move(record));
    // The indexes need a view of the key stored in the records; one of the local copy would dangle
    // after return.
    const std::string_view stored_digest = records_.find(digest)->first;
    // A newly created account has no holding to remove yet.
    if (!account->second.empty()) holdings_.erase(holding_of(account));
    account->second.emplace(age, stored_digest);
    by_age_.emplace(age, stored_digest);
    holdings_.insert(holding_of(account));
    return ended;
}

bool SessionTable::erase(std::string_view digest) {
    const auto stored = records_.find(digest);
    if (stored == records_.end()) return false;
    const auto account = accounts_.find(stored->second.username);
    end_session(account, place_in(account->second, digest));
    return true;
}

std::size_t SessionTable::erase_user(std::string_view username) {
    std::size_t ended = 0;
    for (auto account = accounts_.find(username); account != accounts_.end(); account = accounts_.find(username)) {
        end_oldest_of(account);
        ++ended;
    }
    return ended;
}

std::size_t SessionTable::end_expired(std::int64_t now) {
    std::size_t ended = 0;
    // Soonest end first, so the loop stops at the first session still valid. With now at 100, an
    // end of 99 goes and an end of 100 stays.
    while (!by_age_.empty() && by_age_.begin()->first.ends < now) {
        const auto first = by_age_.begin();
        const auto account = accounts_.find(records_.find(first->second)->second.username);
        end_session(account, account->second.find(first->first));
        ++ended;
    }
    return ended;
}

bool SessionTable::set_expiry(std::string_view digest, std::int64_t expires_epoch) {
    const auto stored = records_.find(digest);
    if (stored == records_.end()) return false;
    const auto account = accounts_.find(stored->second.username);
    const auto place = place_in(account->second, digest);
    const Age before = place->first;
    // Keeping the sequence preserves the session's place among those with the same end.
    const Age after = age_of(expires_epoch, before.sequence);
    const std::string_view stored_digest = place->second;
    holdings_.erase(holding_of(account));
    account->second.erase(place);
    by_age_.erase(before);
    account->second.emplace(after, stored_digest);
    by_age_.emplace(after, stored_digest);
    holdings_.insert(holding_of(account));
    // The record keeps the value as given, even 0, while the indexes hold the mapped end.
    records_.at(digest).expires_epoch = expires_epoch;
    return true;
}

void SessionTable::clear() noexcept {
    holdings_.clear();
    by_age_.clear();
    accounts_.clear();
    records_.clear();
}

}  // namespace Zarn::Build::Registry
