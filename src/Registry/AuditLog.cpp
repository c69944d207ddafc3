// The audit log: the one place that appends to it, its recent window and its trail file.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Registry/AuditCatchUp.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/RecordViews.hpp"
#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {
constexpr std::size_t kMaxAuditEntries = 2000;
constexpr std::size_t kAuditTrimBatch = 500;
// Actor and target are names; the detail may carry a whole error message.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxDetailBytes = 1024;
// The trail's last lines that the catch-up at start reads: enough to find the last numbered line past a
// torn one, and for a trail written before entries were numbered, to tell apart entries repeated within
// one second.
constexpr std::size_t kCatchUpLines = 64;

// The entry's line in the trail: its JSON object as the document and the API write it, with the line
// separators that some readers split on escaped.
std::string trail_line(const AuditEntry& entry) {
    Util::JsonWriter line;
    Detail::write_audit_json(line, entry);
    std::string text = std::move(line).take();
    Util::escape_line_separators(text);
    return text;
}

// Whether a trail line is an entry at all: a torn or damaged line is none, and is read past; one whose
// number is written with a leading zero (which no JSON reader takes) is an entry with an unreadable number.
bool is_entry_line(std::string_view line) {
    return Detail::parse_json_object(line).has_value() || Detail::leading_zero_sequence(line).has_value();
}

// An entry line that carries a number, readable or not.
bool is_numbered_entry_line(std::string_view line) {
    const auto object = Detail::parse_json_object(line);
    if (!object) return Detail::leading_zero_sequence(line).has_value();
    return object->find("sequence") != nullptr;
}

// The entry of an entry line (see is_entry_line).
Result::Result<AuditEntry> entry_of(std::string_view line) {
    const auto object = Detail::parse_json_object(line);
    if (!object)
        return Result::failure(Detail::leading_zero_sequence_error(line, *Detail::leading_zero_sequence(line)));
    return Detail::read_audit_json(*object);
}

// The entries of the trail's last lines. A line that is an entry but whose number cannot be read fails,
// naming the file and the line: reading past it would take the number before it for the trail's last
// and append its entry a second time.
Result::Result<std::vector<AuditEntry>> entries_of(const AuditTrail& trail, const std::vector<AuditTrailLine>& lines) {
    std::vector<AuditEntry> entries;
    for (const AuditTrailLine& line : lines) {
        auto entry = entry_of(line.text);
        if (!entry) {
            const auto number = trail.line_number(line);
            return Result::failure(
                Result::Error(fmt::format("RegistryService::open: audit trail '{}' line {}", line.file.native(),
                                          number ? fmt::format("{}", *number) : std::string("(unknown)")),
                              std::move(entry).error()));
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

std::int64_t now_epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void RegistryService::append_audit_locked(std::string actor, std::string action, std::string target,
                                          std::string outcome, std::string detail) {
    // Every field is made valid UTF-8 here, so that no audited text can make a later save fail.
    const AuditEntry& entry = audits.emplace_back(AuditEntry{
        .timestamp = now_epoch_seconds(),
        .actor = Util::safe_utf8(actor, kMaxNameBytes),
        .action = Util::safe_utf8(action),
        .target = Util::safe_utf8(target, kMaxNameBytes),
        .outcome = Util::safe_utf8(outcome),
        .detail = Util::safe_utf8(Package::redact_secrets(detail), kMaxDetailBytes),
        .sequence = ++audit_sequence,
    });
    // The trail keeps the entry after the window drops it; its line reaches the disk before the answer.
    audit_trail.stage(trail_line(entry));
    // Trimming in batches keeps the cost of an append constant on average.
    if (audits.size() > kMaxAuditEntries) {
        audits.erase(audits.begin(), audits.begin() + static_cast<std::ptrdiff_t>(kAuditTrimBatch));
    }
}

Result::Result<void> RegistryService::require_audit_numbers_locked(std::string_view operation) const {
    if (audit_numbers_left_locked()) return {};
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::LimitExceeded,
        fmt::format("{}: the audit log has numbered entries up to the largest number an entry can carry ({}): no "
                    "change can be recorded, so none is made",
                    operation, kLargestAuditSequence)));
}

void RegistryService::restate_last_audit_locked(std::string outcome) {
    AuditEntry& entry = audits.back();
    entry.outcome = Util::safe_utf8(outcome);
    // Its line is still staged: nothing flushes the trail between a change's entry and its answer.
    audit_trail.withdraw_last();
    audit_trail.stage(trail_line(entry));
}

void RegistryService::withdraw_last_audit_locked() {
    audits.pop_back();
    audit_trail.withdraw_last();
}

Result::Result<Detail::TrailCatchUp> RegistryService::plan_audit_catch_up_locked() {
    // A route saves before its trail line is written, so a crash between the two leaves entries in the
    // saved window that the trail lacks. A trail whose last number cannot be read fails the start: the
    // next entries could take numbers that it holds.
    auto lines = audit_trail.last_lines(kCatchUpLines, is_entry_line);
    if (!lines) {
        return Result::failure(
            Result::Error("RegistryService::open: cannot read the audit trail's last entries to number the next ones",
                          std::move(lines).error()));
    }
    std::vector<AuditEntry> written = ZARN_TRY(entries_of(audit_trail, *lines));
    // Lines without a number after the last numbered one (appended by hand, or a trail's from before
    // numbering) hide where numbering stands: it is looked for further back.
    if (std::ranges::none_of(written, [](const AuditEntry& entry) { return entry.sequence != 0; })) {
        auto numbered = audit_trail.last_lines(1, is_numbered_entry_line);
        if (!numbered) {
            return Result::failure(Result::Error(
                "RegistryService::open: cannot read the audit trail's last entries to number the next ones",
                std::move(numbered).error()));
        }
        std::vector<AuditEntry> last_numbered = ZARN_TRY(entries_of(audit_trail, *numbered));
        written.insert(written.begin(), last_numbered.begin(), last_numbered.end());
    }
    const Detail::TrailCatchUp plan = Detail::plan_trail_catch_up(written, audits);
    // Numbers go on after the trail's too: entries of requests that never saved reach the trail alone.
    audit_sequence = plan.last_sequence;
    return plan;
}

void RegistryService::catch_up_audit_trail_locked(const Detail::TrailCatchUp& plan) {
    if (plan.unwritten.empty()) return;
    for (const std::size_t index : plan.unwritten) audit_trail.stage(trail_line(audits[index]));
    caught_up_audit_entries = plan.unwritten.size();
    Log::log(Log::Level::Info, "Registry",
             "audit trail: {} saved entries that an interrupted run left unwritten appended", caught_up_audit_entries);
    flush_audit_trail_locked();
}

void RegistryService::flush_audit_trail_locked() noexcept {
    if (!audit_trail.has_staged()) return;
    // The change that the entries record has happened, so the answer goes out whatever the disk says.
    auto flushed = audit_trail.flush();
    if (const std::size_t dropped = audit_trail.take_dropped(); dropped > 0) {
        Log::log_nothrow(Log::Level::Warning, "Registry", "audit trail: {} entries given up unwritten", dropped);
    }
    if (!flushed) {
        Log::log_nothrow(Log::Level::Warning, "Registry", "{} (entries kept for the next request)",
                         Result::format_chain(flushed.error()));
    }
}

}  // namespace Zarn::Build::Registry
