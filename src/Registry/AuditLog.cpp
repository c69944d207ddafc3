// The audit log: the one place that appends to it.
#include <chrono>

#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/SafeText.hpp"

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
    audits.push_back(AuditEntry{
        .timestamp = now_epoch_seconds(),
        .actor = Util::safe_utf8(actor, kMaxNameBytes),
        .action = Util::safe_utf8(action),
        .target = Util::safe_utf8(target, kMaxNameBytes),
        .outcome = Util::safe_utf8(outcome),
        .detail = Util::safe_utf8(Package::redact_secrets(detail), kMaxDetailBytes),
    });
    // Trimming in batches keeps the cost of an append constant on average.
    if (audits.size() > kMaxAuditEntries) {
        audits.erase(audits.begin(), audits.begin() + static_cast<std::ptrdiff_t>(kAuditTrimBatch));
    }
}

}  // namespace Zarn::Build::Registry
