// The counted notes of a damaged metadata document's load.
#include "Registry/LoadDamage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "Zarn/Build/Util/SafeText.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// Record names and member names in warnings are cut to this many bytes.
constexpr std::size_t kShownNameBytes = 128;
// Unknown member names get a line each up to this many; the others share one, so that a document
// full of made-up names cannot make the count of lines, or the search through them, grow with it.
constexpr std::size_t kNamedUnknownMembers = 16;

// Singular only for a count of exactly 1, so 0 takes the plural too. The switch has no default;
// the return after it serves only a value outside the enumerators.
std::string_view records_name(Records records, std::size_t count) {
    const bool one = count == 1;
    switch (records) {
        case Records::Document: return "document";
        case Records::Users: return one ? "user" : "users";
        case Records::Tokens: return one ? "token" : "tokens";
        case Records::Packages: return one ? "package" : "packages";
        case Records::Releases: return one ? "release" : "releases";
        case Records::BinaryVariants: return one ? "binary variant" : "binary variants";
        case Records::AuditEntries: return one ? "audit entry" : "audit entries";
    }
    return "records";
}

}  // namespace

// Searches linearly by all three arguments and appends when nothing matches, so notes stay in the
// order their kinds first occurred. The returned reference points into `notes_` and may dangle
// after the next call that adds a note. A new note has count 0 and an empty `what`, which the
// caller must fill in.
LoadDamage::Note& LoadDamage::find_or_add(Records records, std::string group, bool has_records) {
    const auto found = std::ranges::find_if(notes_, [&](const Note& note) {
        return note.has_records == has_records && note.records == records && note.group == group;
    });
    if (found != notes_.end()) return *found;
    Note& note = notes_.emplace_back();
    note.records = records;
    note.group = std::move(group);
    note.has_records = has_records;
    return note;
}

LoadDamage::Note& LoadDamage::named_note(Records records, std::string group, std::string_view name) {
    Note& note = find_or_add(records, std::move(group), true);
    // The count is 0 only for a note just added, so later records of the same kind raise the count
    // but leave the first name in place.
    if (note.count++ == 0) {
        note.first_name = Util::safe_utf8(name, kShownNameBytes);
        // A flag of its own, because a record's name may be empty and is then still shown, as
        // ("").
        note.named = true;
    }
    return note;
}

void LoadDamage::missing_table(Records records, std::string_view key) {
    lossy_ = true;
    Note& note =
        find_or_add(records, fmt::format("member \"{}\" is missing or not an array: none of it loaded", key), false);
    note.what = note.group;
    // Set rather than added to, since the line speaks of the table itself and prints no count.
    note.count = 1;
}

void LoadDamage::skipped(Records records, std::size_t count, std::string_view why) {
    // Returning before `lossy_` is set lets callers pass their tally unconditionally.
    if (count == 0) return;
    lossy_ = true;
    Note& note = find_or_add(records, fmt::format("skipped: {}", why), true);
    note.what = note.group;
    note.count += count;
}

void LoadDamage::member(Records records, std::string_view name, std::string_view key, std::string_view problem,
                        std::string_view taken) {
    lossy_ = true;
    // Key, problem and value taken together form the kind: "revoked" missing in two tokens shares
    // one line, while "revoked" of the wrong type gets another.
    std::string group = fmt::format("member \"{}\" {}: taken as {}", key, problem, taken);
    Note& note = records == Records::Document ? find_or_add(records, std::move(group), false)
                                              : named_note(records, std::move(group), name);
    note.what = note.group;
    if (records == Records::Document) note.count = 1;
    // Kept as an index because `notes_` may reallocate as it grows. A note that already existed is
    // watched as well, so a repeated kind of damage still marks the current record.
    if (!watched_) watched_ = static_cast<std::size_t>(&note - notes_.data());
}

void LoadDamage::unknown_member(Records records, std::string_view name, std::string_view key) {
    lossy_ = true;
    const std::string shown = Util::safe_utf8(key, kShownNameBytes);
    // The shared group "unknown members" has no colon after "unknown", so it is not counted here.
    const std::size_t named_groups = static_cast<std::size_t>(std::ranges::count_if(
        notes_, [&](const Note& note) { return note.records == records && note.group.starts_with("unknown:"); }));
    // With 16 names already listed for these records, a 17th new name goes to the shared line,
    // while a name that has its own line keeps adding to it.
    const bool own_line = named_groups < kNamedUnknownMembers || std::ranges::any_of(notes_, [&](const Note& note) {
                              return note.records == records && note.group == "unknown:" + shown;
                          });
    const std::string group = own_line ? "unknown:" + shown : "unknown members";
    const std::string what = own_line ? fmt::format("member \"{}\" is not one the registry writes: dropped", shown)
                                      : std::string("members of other names the registry does not write: dropped");
    if (records == Records::Document) {
        Note& note = find_or_add(records, group, false);
        note.what = what;
        note.count = 1;
        return;
    }
    named_note(records, group, name).what = what;
}

void LoadDamage::refuse(std::string why) {
    if (!refusal_) refusal_ = std::move(why);
}

// Leaves both `lossy_` and `watched_` alone, so a record that only has a notice still counts as
// undamaged to a reader that watches it.
void LoadDamage::notice(Records records, std::string_view name, std::string_view what) {
    Note& note = named_note(records, fmt::format("notice:{}", what), name);
    note.what = what;
}

// For example, two tokens noted under one kind give `2 tokens (first "tok_1"): member "revoked" is
// missing: taken as revoked`.
std::string LoadDamage::line_of(const Note& note) {
    if (!note.has_records) return note.what;
    const std::string_view records = records_name(note.records, note.count);
    if (!note.named) return fmt::format("{} {} {}", note.count, records, note.what);
    if (note.count == 1) return fmt::format("1 {} (\"{}\"): {}", records, note.first_name, note.what);
    return fmt::format("{} {} (first \"{}\"): {}", note.count, records, note.first_name, note.what);
}

std::vector<std::string> LoadDamage::lines() const {
    std::vector<std::string> lines;
    lines.reserve(notes_.size());
    for (const Note& note : notes_) lines.push_back(line_of(note));
    return lines;
}

std::optional<std::string> LoadDamage::first_line(Records records) const {
    // Notices are searched too, so the line returned may describe a record that lost nothing.
    const auto found = std::ranges::find_if(notes_, [&](const Note& note) { return note.records == records; });
    if (found == notes_.end()) return std::nullopt;
    return line_of(*found);
}

}  // namespace Zarn::Build::Registry::Detail
