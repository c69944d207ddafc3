// TokenTable: the stored API tokens by token id, with an index from each token's digest to its id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Build/Registry/TrackedMap.hpp"

namespace Zarn::Build::Registry {

// Reads like the map of tokens by id. Authentication finds a presented token through the digest
// index in constant time, whatever the number of tokens; the index follows every insertion, and a
// record handed out for arbitrary change (operator[], mutable at and find) makes the table rebuild
// the index before its next use, so a changed digest is never missed. changes() names the digests
// whose standing may have changed (everything after a record was handed out for arbitrary change).
//
//   tokens.insert_or_assign(record.token_id, record);
//   const ApiTokenRecord* token = tokens.find_by_digest(sha256_hex(presented));
class TokenTable {
  public:
    using Map = MapBy<ApiTokenRecord>;
    using const_iterator = Map::const_iterator;

    [[nodiscard]] const_iterator begin() const noexcept { return records_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return records_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] bool contains(std::string_view token_id) const { return records_.contains(token_id); }
    [[nodiscard]] const_iterator find(std::string_view token_id) const { return records_.find(token_id); }
    [[nodiscard]] const ApiTokenRecord& at(const std::string& token_id) const { return records_.at(token_id); }

    // Records open to any change, the digest included.
    [[nodiscard]] ApiTokenRecord& operator[](const std::string& token_id);
    [[nodiscard]] ApiTokenRecord& at(const std::string& token_id);
    [[nodiscard]] Map::iterator find(std::string_view token_id);

    // Stores `record` under `token_id`, replacing a record of that id.
    void insert_or_assign(std::string token_id, ApiTokenRecord record);
    // What stood in the way of insert_new.
    enum class Clash { None, Id, Digest };
    // Stores `record` under its own id unless a record of that id, or of its digest when it has one,
    // is stored already: then the table and `record` are left as they were, and the answer says
    // which. One lookup of each kind, as a load of many tokens needs.
    [[nodiscard]] Clash insert_new(ApiTokenRecord&& record);
    // Marks a stored token revoked; false when there is none of that id.
    bool revoke(std::string_view token_id);
    // Removes the token of that id; false when there is none.
    bool erase(std::string_view token_id);
    void clear() noexcept;

    // The token whose stored digest is `digest` (of several, the first in token-id order), or null.
    // The caller still compares the digests in constant time before trusting the match.
    [[nodiscard]] const ApiTokenRecord* find_by_digest(std::string_view digest);

    [[nodiscard]] const ChangedKeys& changes() const noexcept { return changed_digests_; }
    void forget_changes() noexcept { changed_digests_.forget(); }

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    void index(const std::string& token_id, const std::string& digest);
    void rebuild_index();

    Map records_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> ids_by_digest_;
    bool index_stale_ = false;
    ChangedKeys changed_digests_;
};

}  // namespace Zarn::Build::Registry
