// The two ways a route saves the metadata document after changing the tables, and what it answers when
// the save did not reach the disk.
#include "Registry/ApiError.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

// Only the flush of the document's directory fails after the new document was renamed into place.
bool renamed_into_place(const Result::Error& error) {
    return error.domain == Result::kSystemDomain &&
           error.code == static_cast<std::int32_t>(System::SystemErrorCode::DurabilityUnknown);
}

constexpr std::string_view kUnsavedOutcome = "in_force_unsaved";
constexpr std::string_view kUnconfirmedOutcome = "in_force_unconfirmed";

// The document in place holds the entry as first appended ("ok"): saving again puts the restated one
// there too, so that a restart shows what the answer said. When that save leaves the document as it
// was, the entry goes back to what the document holds, so that the window, the trail and a restart
// agree on it; the answer still says that the change is in force and unconfirmed.
void restate_unconfirmed(RegistryService& service) {
    const std::string first_outcome = service.audits.back().outcome;
    service.restate_last_audit_locked(std::string(kUnconfirmedOutcome));
    auto saved = service.save_locked();
    if (saved || renamed_into_place(saved.error())) return;
    service.restate_last_audit_locked(first_outcome);
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService: the change's audit entry keeps the outcome \"{}\" of the document in place, which "
             "cannot be saved again: {}",
             first_outcome, Result::format_chain(saved.error()));
}

}  // namespace

RegistryService::CommittedSave RegistryService::commit_save_locked() {
    auto saved = save_locked();
    if (saved) return {};
    const SaveOutcome outcome = renamed_into_place(saved.error()) ? SaveOutcome::Unconfirmed : SaveOutcome::NotSaved;
    return CommittedSave{.outcome = outcome, .error = std::move(saved).error()};
}

HttpResponse RegistryService::answer_kept_change_locked(const CommittedSave& save, HttpResponse success) {
    if (save.outcome == SaveOutcome::Saved) return success;
    if (save.outcome == SaveOutcome::Unconfirmed) {
        restate_unconfirmed(*this);
        return Detail::kept_change_failure(Detail::ApiError::MetadataCommitUnknown,
                                           "registry metadata written, but its directory could not be flushed to "
                                           "disk: the change is in force, but a crash of the machine may undo it",
                                           *save.error, success);
    }
    restate_last_audit_locked(std::string(kUnsavedOutcome));
    return Detail::kept_change_failure(Detail::ApiError::MetadataCommitFailed,
                                       "cannot save registry metadata: the change is in force but not saved; a "
                                       "restart before the next successful save undoes it",
                                       *save.error, success);
}

void RegistryService::keep_unconfirmed_locked(const CommittedSave& save, std::string_view what) {
    if (save.outcome != SaveOutcome::Unconfirmed) return;
    restate_unconfirmed(*this);
    Log::log(Log::Level::Warning, "Registry",
             "{} kept: the metadata document naming it is written, but a crash of the "
             "machine may undo it: {}",
             what, Result::format_chain(*save.error));
}

HttpResponse RegistryService::commit_yank_locked(bool& yanked, bool previous, HttpResponse success) {
    const CommittedSave saved = commit_save_locked();
    // Withdrawing a release must not wait for the disk; making it available again must not outlive a
    // restart that forgets it.
    if (saved.outcome == SaveOutcome::NotSaved && !yanked) {
        yanked = previous;
        withdraw_last_audit_locked();
        return Detail::commit_failed(*saved.error);
    }
    return answer_kept_change_locked(saved, std::move(success));
}

void RegistryService::best_effort_save_locked() {
    // The change stays in memory and reaches the disk with the next save that succeeds.
    if (auto saved = save_locked(); !saved) {
        Log::log(Log::Level::Warning, "Registry", "RegistryService: best-effort save failed: {}",
                 Result::format_chain(saved.error()));
    }
}

}  // namespace Zarn::Build::Registry
