// The two ways a route saves the metadata document after changing the tables.
#include "Registry/ApiError.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry {

std::optional<HttpResponse> RegistryService::commit_save_locked() {
    if (auto saved = save_locked(); !saved) return Detail::commit_failed(saved.error());
    return std::nullopt;
}

std::optional<HttpResponse> RegistryService::commit_yank_locked(bool& yanked, bool previous) {
    auto failed = commit_save_locked();
    // Withdrawing a release must not wait for the disk; making it available again must not outlive a
    // restart that forgets it.
    if (failed && !yanked) {
        yanked = previous;
        withdraw_last_audit_locked();
    }
    return failed;
}

void RegistryService::best_effort_save_locked() {
    // The change stays in memory and reaches the disk with the next save that succeeds.
    if (auto saved = save_locked(); !saved) {
        Log::log(Log::Level::Warning, "Registry", "RegistryService: best-effort save failed: {}",
                 Result::format_chain(saved.error()));
    }
}

}  // namespace Zarn::Build::Registry
