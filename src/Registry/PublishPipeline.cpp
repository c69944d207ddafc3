// The one road of an upload into the release blob store: checks, staging, blob, record, audit, save.
#include "Registry/PublishPipeline.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/BlobStore.hpp"
#include "Registry/DiskRoom.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Registry/SpooledUpload.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Build/Package/ArchiveExtract.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

constexpr std::uint32_t kStagedFileMode = 0644;
constexpr std::size_t kSignatureHexDigits = 128;
constexpr std::size_t kPublicKeyHexDigits = 64;
// An uploaded source archive must unpack within these bounds to count as safe.
constexpr Package::ArchiveLimits kUploadLimits{
    .max_entries = 10000,
    .max_file_bytes = 536870912,    // 512 MiB
    .max_total_bytes = 2147483648,  // 2 GiB
};
// The longest extraction message that an answer or the audit log carries.
constexpr std::size_t kMaxRejectionBytes = 1024;
// What a file system may take for an entry beyond its bytes: a block for a directory, the rest of
// the last block for a file.
constexpr std::uint64_t kTreeBlockBytes = 4096;

std::string header_or_empty(const HttpRequest& request, std::string_view name) {
    return std::string(request.header(name).value_or(std::string_view()));
}

// Why the upload is no safe source archive, or nothing when it extracts; a failure when the server
// could not unpack it (a full disk, a failing write or rename), which says nothing of the archive. An
// archive without a single entry (a stream of zero blocks, such as a compressed run of zeros) is no
// source release either. The tree is removed with its staging directory right after, so nothing of it
// is fsynced; the extraction allows one compression layer, which keeps the decoder's memory bounded.
// `upload` is the staged file's path or the spooled body's source.
template <typename Upload>
Result::Result<std::optional<std::string>> archive_refusal(Upload& upload, const std::filesystem::path& staging,
                                                           const Package::BeforeWriting& before_writing) {
    auto extracted = Package::extract_safe_tar(upload, staging / "extracted", kUploadLimits,
                                               Package::ExtractDurability::None, before_writing);
    if (!extracted) {
        if (!Archive::archive_at_fault(extracted.error())) return Result::failure(std::move(extracted).error());
        // Entry names inside the message come from the archive: repaired and bounded before they are kept.
        return Util::safe_utf8(hide_staging_path(extracted.error().message, staging), kMaxRejectionBytes);
    }
    if (extracted->entries == 0) return std::string("Registry: release archive holds no entries");
    return std::nullopt;
}

// One upload on its way through the checks and the store; lives for one request.
class Pipeline {
  public:
    Pipeline(RegistryService& service, const RegistryService::ApiRequest& api, const PublishRules& rules,
             PublishTarget& target)
        : service_(service), room_(service.disk_room), api_(api), rules_(rules), target_(target) {
        // Read-only, so that a refused upload marks nothing of the tables as changed.
        const PackageTable& packages = service.packages;
        const auto found = packages.find(api.segments[3]);
        place_.package = found == packages.end() ? nullptr : &found->second;
    }

    HttpResponse run() {
        if (!api_.caller) return authentication_required();
        for (const PublishCheck check : rules_.checks) {
            if (auto refused = refusal(check)) return std::move(*refused);
        }
        // Every route hashes before it stores; this only covers a list of checks without the digest.
        if (auto refused = digest_refusal()) return std::move(*refused);
        return store();
    }

  private:
    const std::string& actor() const { return api_.caller->username; }
    const std::string& body() const { return api_.http.body; }
    // The body's file when the server kept it in one, else null: the body is in memory.
    const SpooledBody* body_file() const { return api_.http.body_file.get(); }
    std::uint64_t body_size() const { return body_file() ? body_file()->size() : body().size(); }

    std::optional<HttpResponse> refusal(PublishCheck check) {
        switch (check) {
            case PublishCheck::Id: return target_.id_refusal();
            case PublishCheck::PackageExists: return package_refusal();
            case PublishCheck::Right: return right_refusal();
            case PublishCheck::ReleaseExists: return release_refusal();
            case PublishCheck::Digest: return digest_refusal();
            case PublishCheck::BodyLimit: return body_limit_refusal();
            case PublishCheck::Quota: return service_.quota_refusal_locked(body_size());
            case PublishCheck::Signature: return signature_refusal();
            case PublishCheck::Conflict: return conflict_answer();
        }
        return std::nullopt;
    }

    std::optional<HttpResponse> package_refusal() {
        if (place_.package == nullptr) return api_error(ApiError::NotFound, "package not found");
        return std::nullopt;
    }

    std::optional<HttpResponse> right_refusal() {
        auto refused = publish_refusal(api_.caller, place_.package, "insufficient publish authority or ownership");
        if (refused) audit_refusal("denied", rules_.denied_detail);
        return refused;
    }

    std::optional<HttpResponse> release_refusal() {
        if (const PackageMeta* package = place_.package) {
            if (const auto release = package->releases.find(api_.segments[4]); release != package->releases.end()) {
                place_.release = &release->second;
                return std::nullopt;
            }
        }
        return api_error(ApiError::NotFound, "release not found");
    }

    // The lowercase hex SHA-256 of the body, checked against "x-content-sha256" when that header is
    // present (byte for byte, so upper-case hex does not match). Computed once.
    std::optional<HttpResponse> digest_refusal() {
        if (digest_) return std::nullopt;
        // A spooled body was hashed as it arrived.
        auto digest = body_file() ? api_.http.body_file->sha256() : Util::sha256_hex_checked(std::string_view(body()));
        if (!digest)
            return server_fault(ApiError::InternalError, "Registry: upload digest not computed", digest.error());
        if (const auto expected = api_.http.header("x-content-sha256");
            expected && !Util::digest_equal(*expected, *digest)) {
            return api_error(ApiError::DigestMismatch, "X-Content-SHA256 does not match uploaded bytes");
        }
        digest_ = std::move(*digest);
        return std::nullopt;
    }

    // The server's body limit again: the configuration may have been lowered since the server took it.
    std::optional<HttpResponse> body_limit_refusal() const {
        if (body_size() <= service_.config.max_body_bytes) return std::nullopt;
        return api_error(ApiError::TooLarge, rules_.too_large_message);
    }

    // The signature headers, an empty or absent header counting as not provided: both or neither, the
    // signature 128 and the key 64 hex digits of either case (kept as sent).
    std::optional<HttpResponse> signature_refusal() {
        const bool of_package = rules_.signature_headers == SignedUpload::Package;
        const std::string_view noun = of_package ? "Package" : "Binary";
        const std::string_view prefix = of_package ? "x-package-" : "x-binary-";
        signature_ = header_or_empty(api_.http, fmt::format("{}signature", prefix));
        public_key_ = header_or_empty(api_.http, fmt::format("{}public-key", prefix));
        auto refuse = [](std::string message) { return api_error(ApiError::InvalidSignature, message); };
        if (signature_.empty() != public_key_.empty()) {
            return refuse(fmt::format("X-{0}-Signature and X-{0}-Public-Key must be provided together", noun));
        }
        if (!signature_.empty() && !Encoding::Hex::all_digits(signature_, kSignatureHexDigits)) {
            return refuse(fmt::format("X-{}-Signature must be 128 hex characters", noun));
        }
        if (!public_key_.empty() && !Encoding::Hex::all_digits(public_key_, kPublicKeyHexDigits)) {
            return refuse(fmt::format("X-{}-Public-Key must be 64 hex characters", noun));
        }
        return std::nullopt;
    }

    // An identical re-upload is answered at once, with nothing written.
    std::optional<HttpResponse> conflict_answer() {
        if (auto refused = digest_refusal()) return refused;
        const auto published = target_.published_digest(place_);
        if (!published) return std::nullopt;
        if (Util::digest_equal(*published, *digest_)) {
            return json_answer(200, Util::JsonObject().add("status", "already_published").add("sha256", *digest_));
        }
        audit_refusal("conflict", rules_.conflict_detail);
        return api_error(ApiError::ImmutableConflict, rules_.conflict_message);
    }

    // A refusal that the route audits (its rules give a detail) is written to disk at once, with any
    // other pending change.
    void audit_refusal(std::string_view outcome, std::string_view detail) {
        if (!detail.empty()) audit_now(outcome, detail);
    }
    void audit_now(std::string_view outcome, std::string_view detail) {
        service_.append_audit_locked(actor(), std::string(rules_.audit_action), target_.audit_target(),
                                     std::string(outcome), std::string(detail));
        service_.best_effort_save_locked();
    }

    // The refusal of an upload that is no safe source archive, or of a failed check; nothing when
    // the archive passes.
    template <typename Upload>
    std::optional<HttpResponse> archive_check_refusal(Upload& upload, const std::filesystem::path& staging) {
        auto checked = archive_refusal(upload, staging, claim_tree_room());
        if (!checked) {
            return storage_fault(ApiError::StageError, "Registry: upload not unpacked for its check", checked.error());
        }
        if (const std::optional<std::string>& refusal = *checked) {
            audit_now("rejected", *refusal);
            return api_error(ApiError::InvalidArchive, *refusal);
        }
        return std::nullopt;
    }

    // The tree unpacked for the check claims its room on the data disk before it is written (a small
    // archive may unpack to far more than its own size), so that it never takes the room of request
    // bodies being stored; a claim that does not fit fails the check as a full disk would.
    Package::BeforeWriting claim_tree_room() {
        if (!room_) return {};
        return [this](std::uint64_t entries, std::uint64_t bytes) -> Result::Result<void> {
            tree_room_ = ZARN_TRY(room_->claim(bytes + entries * kTreeBlockBytes));
            return {};
        };
    }

    // An upload in memory is written to a staging file, checked there and moved into the store.
    std::optional<HttpResponse> store_from_memory(const std::string& digest) {
        auto staging = create_upload_staging(service_.config.data_dir, rules_.staging_prefix);
        if (!staging) return storage_fault(ApiError::StageError, "Registry: upload not staged", staging.error());
        const std::filesystem::path staged = *staging / rules_.staged_name;
        if (auto written = Platform::atomic_write_file(staged, body(), false, kStagedFileMode); !written) {
            return storage_fault(ApiError::StageError, "Registry: upload not staged", written.error());
        }
        if (rules_.check_archive) {
            if (auto refused = archive_check_refusal(staged, staging->path())) return refused;
        }
        if (auto stored = store_blob_durably(staged, service_.blob_path(digest), body().size(), digest); !stored) {
            return storage_fault(ApiError::BlobPublishFailed, "Registry: upload not stored in the blob store",
                                 stored.error());
        }
        return std::nullopt;
    }

    // A spooled upload is checked where it lies, and its file becomes the blob: written once.
    std::optional<HttpResponse> store_from_file(const SpooledBody& file, const std::string& digest) {
        start_writeback(file);
        if (rules_.check_archive) {
            // Only the tree it unpacks to is staged.
            auto staging = create_upload_staging(service_.config.data_dir, rules_.staging_prefix);
            if (!staging) return storage_fault(ApiError::StageError, "Registry: upload not staged", staging.error());
            SpooledBodySource upload(file);
            if (auto refused = archive_check_refusal(upload, staging->path())) return refused;
        }
        if (auto stored = store_spooled_blob_durably(file, service_.blob_path(digest), digest); !stored) {
            return storage_fault(ApiError::BlobPublishFailed, "Registry: upload not stored in the blob store",
                                 stored.error());
        }
        return std::nullopt;
    }

    // The archive check, the blob, the record, its audit entry and the committed save.
    HttpResponse store() {
        const std::string& digest = *digest_;
        if (auto refused = body_file() ? store_from_file(*body_file(), digest) : store_from_memory(digest)) {
            return std::move(*refused);
        }

        target_.record(service_, PublishedUpload{.sha256 = digest,
                                                 .size_bytes = body_size(),
                                                 .signature = std::move(signature_),
                                                 .public_key = std::move(public_key_),
                                                 .publisher = actor(),
                                                 .published_epoch = now_epoch_seconds()});
        service_.append_audit_locked(actor(), std::string(rules_.audit_action), target_.audit_target(), "ok",
                                     "sha256=" + digest);
        const RegistryService::CommittedSave saved = service_.commit_save_locked();
        if (saved.outcome == RegistryService::SaveOutcome::NotSaved) {
            // Nothing on disk names the upload, so memory goes back to what the disk holds: a retry then
            // publishes afresh instead of finding a record that a restart would lose. The blob may stay;
            // it is content-addressed and harmless.
            service_.withdraw_last_audit_locked();
            target_.undo(service_);
            return server_fault(ApiError::MetadataCommitFailed, "Registry: metadata document not saved", *saved.error);
        }
        // The document that names the upload is in place: what a restart loads, memory keeps.
        return service_.answer_kept_change_locked(saved, target_.created(digest));
    }

    // A failure of the server rather than of the request: the client learns which step failed, the
    // log gets the whole chain, server paths included.
    HttpResponse server_fault(ApiError code, std::string_view step, const Result::Error& error) const {
        return server_failure(code, step,
                              error.with_context(fmt::format("{} {}", rules_.audit_action, target_.audit_target())));
    }

    // A failure of the server's storage on the way to the blob store: answered as server_fault and
    // audited "failed" with the step and the system's reason (never a path), so that the record, like
    // the answer, says that the server failed and not that the upload was refused.
    HttpResponse storage_fault(ApiError code, std::string_view step, const Result::Error& error) {
        const std::error_code reason = error.system_error;
        audit_now("failed", reason ? fmt::format("{}: {}", step, reason.message()) : std::string(step));
        return server_fault(code, step, error);
    }

    RegistryService& service_;
    std::shared_ptr<DiskRoom> room_;  // null outside a serving registry
    // Room claimed for the unpacked tree, held past the removal of its staging directory.
    std::optional<DiskClaim> tree_room_;
    const RegistryService::ApiRequest& api_;
    const PublishRules& rules_;
    PublishTarget& target_;
    // The path's package (null for a release of a new one) and, once checked, its release.
    PublishPlace place_;
    std::optional<std::string> digest_;
    std::string signature_;
    std::string public_key_;
};

}  // namespace

std::string hide_staging_path(std::string_view message, const std::filesystem::path& staging) {
    const std::string& root = staging.native();
    if (root.empty()) return std::string(message);
    // Names inside the staging directory lose its prefix; the directory itself becomes ".".
    return Str::replace_all(Str::replace_all(message, root + "/", ""), root, ".");
}

HttpResponse publish_upload(RegistryService& service, const RegistryService::ApiRequest& api, const PublishRules& rules,
                            PublishTarget& target) {
    return Pipeline(service, api, rules, target).run();
}

}  // namespace Zarn::Build::Registry::Detail
