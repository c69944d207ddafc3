// TokenTable: the token map and its digest index kept in step.
#include "Zarn/Build/Registry/TokenTable.hpp"

#include <utility>

namespace Zarn::Build::Registry {

// The caller may change the digest through the returned reference, unseen by this class, so the
// index goes stale and all digests are marked before it is handed out. An unknown id gets a fresh
// record. The marks cover the time up to the next index rebuild, so take a new reference rather
// than keep one.
ApiTokenRecord& TokenTable::operator[](const std::string& token_id) {
    index_stale_ = true;
    changed_digests_.mark_all();
    return records_[token_id];
}

ApiTokenRecord& TokenTable::at(const std::string& token_id) {
    // Looked up first: an id that makes the lookup throw leaves the index and the change marks as
    // they were.
    ApiTokenRecord& record = records_.at(token_id);
    index_stale_ = true;
    changed_digests_.mark_all();
    return record;
}

TokenTable::Map::iterator TokenTable::find(std::string_view token_id) {
    const auto found = records_.find(token_id);
    // A miss gives the caller nothing to write through, so the index stays usable.
    if (found != records_.end()) {
        index_stale_ = true;
        changed_digests_.mark_all();
    }
    return found;
}

void TokenTable::insert_or_assign(std::string token_id, ApiTokenRecord record) {
    if (const auto replaced = records_.find(token_id); replaced != records_.end())
        changed_digests_.mark(replaced->second.token_sha256);
    // Must come before the move below, which may empty the digest.
    changed_digests_.mark(record.token_sha256);
    const auto [stored, inserted] = records_.insert_or_assign(std::move(token_id), std::move(record));
    // A replaced record may have taken its old digest away from the index.
    if (!inserted) index_stale_ = true;
    if (!index_stale_) index(stored->first, stored->second.token_sha256);
}

TokenTable::Clash TokenTable::insert_new(ApiTokenRecord&& record) {
    // The digest clash test below reads ids_by_digest_, which therefore has to be current.
    if (index_stale_) rebuild_index();
    // Copies the id alone; the record is moved from at the very end, so after a clash the caller
    // still holds it whole.
    const auto [stored, inserted] = records_.try_emplace(record.token_id);
    if (!inserted) return Clash::Id;
    // Records without a digest may coexist, so they skip the clash test.
    if (record.token_sha256.empty()) {
        index(stored->first, record.token_sha256);
    } else if (!ids_by_digest_.try_emplace(record.token_sha256, stored->first).second) {
        // Takes back the placeholder stored above, so a refused record leaves no id behind.
        records_.erase(stored);
        return Clash::Digest;
    }
    changed_digests_.mark(record.token_sha256);
    stored->second = std::move(record);
    return Clash::None;
}

bool TokenTable::revoke(std::string_view token_id) {
    const auto found = records_.find(token_id);
    if (found == records_.end()) return false;
    changed_digests_.mark(found->second.token_sha256);
    found->second.revoked = true;  // the digest stays, and with it the index
    return true;
}

bool TokenTable::erase(std::string_view token_id) {
    const auto found = records_.find(token_id);
    if (found == records_.end()) return false;
    changed_digests_.mark(found->second.token_sha256);
    records_.erase(found);
    // Its digest may still name it in the index.
    index_stale_ = true;
    return true;
}

void TokenTable::clear() noexcept {
    changed_digests_.mark_all();
    records_.clear();
    ids_by_digest_.clear();
    index_stale_ = false;
}

const ApiTokenRecord* TokenTable::find_by_digest(std::string_view digest) {
    if (index_stale_) rebuild_index();
    const auto found = ids_by_digest_.find(digest);
    if (found == ids_by_digest_.end()) return nullptr;
    const auto record = records_.find(found->second);
    return record == records_.end() ? nullptr : &record->second;
}

void TokenTable::index(const std::string& token_id, const std::string& digest) {
    // With one digest, "a1" replaces an indexed "a2", while "a2" leaves an indexed "a1" alone;
    // insertion order therefore does not matter.
    const auto [entry, inserted] = ids_by_digest_.try_emplace(digest, token_id);
    // Two records with one digest: the walk in id order always found the smaller id first.
    if (!inserted && token_id < entry->second) entry->second = token_id;
}

void TokenTable::rebuild_index() {
    ids_by_digest_.clear();
    ids_by_digest_.reserve(records_.size());
    for (const auto& [token_id, record] : records_) index(token_id, record.token_sha256);
    index_stale_ = false;
}

}  // namespace Zarn::Build::Registry
