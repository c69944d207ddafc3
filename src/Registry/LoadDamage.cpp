// The counted notes of a damaged metadata document's load.
#include "Registry/LoadDamage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "Zarn/Build/Util/SafeText.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// Record names in warnings are cut to this many bytes.
constexpr std::size_t kShownNameBytes = 128;

std::string_view records_name(Records records, std::size_t count) {
    const bool one = count == 1;
    switch (records) {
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

LoadDamage::Note& LoadDamage::find_or_add(Records records, std::string what, bool has_records) {
    const auto found = std::ranges::find_if(notes_, [&](const Note& note) {
        return note.has_records == has_records && note.records == records && note.what == what;
    });
    if (found != notes_.end()) return *found;
    Note& note = notes_.emplace_back();
    note.records = records;
    note.what = std::move(what);
    note.has_records = has_records;
    return note;
}

void LoadDamage::missing_table(std::string_view key) {
    lossy_ = true;
    find_or_add(Records::Users, fmt::format("member \"{}\" is missing or not an array: none of it loaded", key), false)
        .count = 1;
}

void LoadDamage::skipped(Records records, std::size_t count, std::string_view why) {
    if (count == 0) return;
    lossy_ = true;
    find_or_add(records, fmt::format("skipped: {}", why), true).count += count;
}

void LoadDamage::member(Records records, std::string_view name, std::string_view key, std::string_view problem,
                        std::string_view taken) {
    lossy_ = true;
    Note& note = find_or_add(records, fmt::format("member \"{}\" {}: taken as {}", key, problem, taken), true);
    if (note.count++ == 0) {
        note.first_name = Util::safe_utf8(name, kShownNameBytes);
        note.named = true;
    }
}

void LoadDamage::invalid_digest(Records records, std::string_view name) {
    Note& note = find_or_add(records,
                             "member \"sha256\" is no SHA-256 digest (64 lowercase hex digits): answered as without "
                             "its blob",
                             true);
    if (note.count++ == 0) {
        note.first_name = Util::safe_utf8(name, kShownNameBytes);
        note.named = true;
    }
}

std::vector<std::string> LoadDamage::lines() const {
    std::vector<std::string> lines;
    lines.reserve(notes_.size());
    for (const Note& note : notes_) {
        if (!note.has_records) {
            lines.push_back(note.what);
            continue;
        }
        const std::string_view records = records_name(note.records, note.count);
        if (!note.named) {
            lines.push_back(fmt::format("{} {} {}", note.count, records, note.what));
        } else if (note.count == 1) {
            lines.push_back(fmt::format("1 {} (\"{}\"): {}", records, note.first_name, note.what));
        } else {
            lines.push_back(fmt::format("{} {} (first \"{}\"): {}", note.count, records, note.first_name, note.what));
        }
    }
    return lines;
}

}  // namespace Zarn::Build::Registry::Detail
