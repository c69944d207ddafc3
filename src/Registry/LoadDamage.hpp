// What a load of the metadata document skipped or defaulted, counted by kind for the warnings that
// say it. Nothing is noted, and nothing allocated, while the document is whole.
//
//   Detail::LoadDamage damage;
//   damage.member(Detail::Records::Tokens, token.token_id, "revoked", "is not a boolean", "revoked");
//   for (const std::string& line : damage.lines()) warn(line);  // 1 token ("tok_1"): member "revoked" ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// The tables and nested lists of the document, as the warnings name them; `Document` is the root.
enum class Records { Document, Users, Tokens, Packages, Releases, BinaryVariants, AuditEntries };

class LoadDamage {
  public:
    // The array `key` of the document, the table of `records`, is missing or no array: nothing of it
    // was loaded.
    void missing_table(Records records, std::string_view key);
    // `count` elements of a list of `records` were skipped, for `why` ("not objects").
    void skipped(Records records, std::size_t count, std::string_view why);
    // The member `key` of a record (its name `name`, "" when it has none) `problem` ("is missing",
    // "is not a boolean"), so that the record takes `taken` ("revoked", "\"\"").
    void member(Records records, std::string_view name, std::string_view key, std::string_view problem,
                std::string_view taken);
    // The member `key` of a record of `records` (of the document itself for `Records::Document`) is
    // none that the registry writes: a renamed one, say. Nothing reads it, so a save would drop it.
    void unknown_member(Records records, std::string_view name, std::string_view key);
    // A record that the load takes as it stands but that a warning must name (`what`): nothing of the
    // document is lost by it, so it alone keeps no copy.
    void notice(Records records, std::string_view name, std::string_view what);
    // Damage that no value taken could make harmless (`why`, which names the place): the load is
    // refused. The first one is kept; a reader stops at it.
    void refuse(std::string why);

    // Whether anything was skipped or defaulted: a save would write the document without it.
    [[nodiscard]] bool lossy() const noexcept { return lossy_; }
    [[nodiscard]] bool empty() const noexcept { return notes_.empty(); }
    [[nodiscard]] bool refused() const noexcept { return refusal_.has_value(); }
    [[nodiscard]] const std::optional<std::string>& refusal() const noexcept { return refusal_; }
    // Starts watching for member notes, forgetting the one watched before: a reader calls it as a record
    // begins, then asks watched_note whether that record was damaged, and how. Only the first note since
    // is remembered, as a place in the counted notes, so that a document damaged everywhere costs no
    // more than one that is damaged once.
    void watch() noexcept { watched_.reset(); }
    // What the first member note since watch() said ("member \"role\" is missing: taken as reader").
    [[nodiscard]] const std::string* watched_note() const noexcept {
        return watched_ ? &notes_[*watched_].what : nullptr;
    }
    // One line per kind: "3 releases skipped: not objects", "1 token (\"tok_1\"): member \"revoked\" is
    // not a boolean: taken as revoked".
    [[nodiscard]] std::vector<std::string> lines() const;
    // The line of the first damage noted in `records`, if any.
    [[nodiscard]] std::optional<std::string> first_line(Records records) const;

  private:
    struct Note {
        Records records;
        std::string group;  // what notes of one kind share
        std::string what;   // the line after the count and the records
        std::string first_name;
        std::size_t count = 0;
        bool has_records = true;
        bool named = false;
    };
    Note& find_or_add(Records records, std::string group, bool has_records);
    Note& named_note(Records records, std::string group, std::string_view name);
    [[nodiscard]] static std::string line_of(const Note& note);

    std::vector<Note> notes_;
    std::optional<std::size_t> watched_;  // index in notes_
    std::optional<std::string> refusal_;
    bool lossy_ = false;
};

}  // namespace Zarn::Build::Registry::Detail
