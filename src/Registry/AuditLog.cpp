// The audit log: the one place that appends to it, its recent window and its trail file.
#include <chrono>

#include "Registry/RecordViews.hpp"
#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry {

namespace {
constexpr std::size_t kMaxAuditEntries = 2000;
constexpr std::size_t kAuditTrimBatch = 500;
// Actor and target are names; the detail may carry a whole error message.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxDetailBytes = 1024;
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
    });
    // The trail keeps the entry after the window drops it; its line reaches the disk before the answer.
    Util::JsonWriter line;
    Detail::write_audit_json(line, entry);
    audit_trail.stage(std::move(line).take());
    // Trimming in batches keeps the cost of an append constant on average.
    if (audits.size() > kMaxAuditEntries) {
        audits.erase(audits.begin(), audits.begin() + static_cast<std::ptrdiff_t>(kAuditTrimBatch));
    }
}

void RegistryService::withdraw_last_audit_locked() {
    audits.pop_back();
    audit_trail.withdraw_last();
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
