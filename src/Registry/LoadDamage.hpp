// What a load of the metadata document skipped or defaulted, counted by kind for the warnings that
// say it. Nothing is noted, and nothing allocated, while the document is whole.
//
//   Detail::LoadDamage damage;
//   damage.member(Detail::Records::Tokens, token.token_id, "revoked", "is not a boolean", "revoked");
//   for (const std::string& line : damage.lines()) warn(line);  // 1 token ("tok_1"): member "revoked" ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// The tables and nested lists of the document, as the warnings name them.
enum class Records { Users, Tokens, Packages, Releases, BinaryVariants, AuditEntries };

class LoadDamage {
  public:
    // The array `key` of the document is missing or no array: nothing of it was loaded.
    void missing_table(std::string_view key);
    // `count` elements of a list of `records` were skipped, for `why` ("not objects").
    void skipped(Records records, std::size_t count, std::string_view why);
    // The member `key` of a record (its name `name`, "" when it has none) `problem` ("is missing",
    // "is not a boolean"), so that the record takes `taken` ("revoked", "\"\"").
    void member(Records records, std::string_view name, std::string_view key, std::string_view problem,
                std::string_view taken);
    // A release or variant whose digest is no SHA-256 of 64 lowercase hex digits: it is answered as
    // one without its blob. Nothing of the document is lost by it, so it alone keeps no copy.
    void invalid_digest(Records records, std::string_view name);

    // Whether anything was skipped or defaulted: a save would write the document without it.
    [[nodiscard]] bool lossy() const noexcept { return lossy_; }
    [[nodiscard]] bool empty() const noexcept { return notes_.empty(); }
    // One line per kind: "3 releases skipped: not objects", "1 token (\"tok_1\"): member \"revoked\" is
    // not a boolean: taken as revoked".
    [[nodiscard]] std::vector<std::string> lines() const;

  private:
    struct Note {
        Records records;
        std::string what;  // the line after the count and the records
        std::string first_name;
        std::size_t count = 0;
        bool has_records = true;
        bool named = false;
    };
    Note& find_or_add(Records records, std::string what, bool has_records);

    std::vector<Note> notes_;
    bool lossy_ = false;
};

}  // namespace Zarn::Build::Registry::Detail
