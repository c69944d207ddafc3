// Source release routes: publishing a release (PUT /api/v1/packages/{name}/{version}) and its detail.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/BlobStore.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Registry/UploadChecks.hpp"
#include "Zarn/Build/Package/ArchiveExtract.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Semver/Version.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

constexpr std::uint32_t kStagedFileMode = 0644;
// An uploaded archive must unpack within these bounds to count as safe.
constexpr Package::ArchiveLimits kUploadLimits{
    .max_entries = 10000,
    .max_file_bytes = 536870912,    // 512 MiB
    .max_total_bytes = 2147483648,  // 2 GiB
};
// The longest extraction message that an answer or the audit log carries.
constexpr std::size_t kMaxRejectionBytes = 1024;

// "true" and "1" make a package private, every other value public.
bool private_flag(std::string_view value) noexcept { return value == "true" || value == "1"; }

// Why the upload is no safe source archive, or nothing when it extracts. An archive without a single
// entry (a stream of zero blocks, such as a compressed run of zeros) is no source release either.
// The tree is removed with its staging directory right after, so nothing of it is fsynced; the
// extraction allows one compression layer, which keeps the decoder's memory bounded.
std::optional<std::string> archive_refusal(const std::filesystem::path& upload, const std::filesystem::path& tree) {
    auto extracted = Package::extract_safe_tar(upload, tree, kUploadLimits, Package::ExtractDurability::None);
    // Entry names inside the message come from the archive: repaired and bounded before they are kept.
    if (!extracted) return Util::safe_utf8(extracted.error().message, kMaxRejectionBytes);
    if (extracted->entries == 0) return std::string("Registry: release archive holds no entries");
    return std::nullopt;
}

// What a publication changes in a package that already existed, so that a failed save can undo it.
struct PackageBefore {
    bool existed = false;
    std::string description;
    bool is_private = false;
};

}  // namespace

HttpResponse RegistryService::route_release_get_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    Util::JsonWriter body;
    Detail::write_release_json(body, *found->release, Detail::ReleaseView::Detail, api.segments[3]);
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

HttpResponse RegistryService::route_release_publish_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const std::string_view name = api.segments[3];
    const std::string_view version = api.segments[4];
    const std::string target = fmt::format("{}@{}", name, version);
    const std::string& actor = api.caller->username;
    if (!Semver::Detail::parse_version(version, false)) {
        return Detail::api_error(ApiError::InvalidVersion, "release version must be strict SemVer");
    }
    const auto package = packages.find(name);
    const PackageMeta* existing = package == packages.end() ? nullptr : &package->second;
    if (!Detail::can_publish_package(api.caller, existing)) {
        append_audit_locked(actor, "package.publish", target, "denied", "unauthorized publisher");
        best_effort_save_locked();
        return Detail::api_error(ApiError::Forbidden, "insufficient publish authority or ownership");
    }
    const std::string& body = api.http.body;
    auto digest = Detail::checked_upload_digest(api.http);
    if (!digest) return std::move(digest).error();
    auto signature = Detail::upload_signature(api.http, Detail::SignedUpload::Package);
    if (!signature) return std::move(signature).error();
    if (existing) {
        if (const auto release = existing->releases.find(version); release != existing->releases.end()) {
            if (Util::digest_equal(release->second.sha256, *digest)) {
                return Detail::json_answer(200, Util::JsonObject().add("status", "already_published").add("sha256", *digest));
            }
            append_audit_locked(actor, "package.publish", target, "conflict", "immutable release overwrite rejected");
            best_effort_save_locked();
            return Detail::api_error(ApiError::ImmutableConflict, "release already exists with different content digest");
        }
    }
    if (auto refused = quota_refusal_locked(body.size())) return std::move(*refused);

    auto staging = Detail::create_upload_staging(config.data_dir, "qel_reg_probe_");
    if (!staging) return Detail::api_error(ApiError::StageError, staging.error().message);
    const std::filesystem::path upload = *staging / "upload.tar";
    if (auto written = Platform::atomic_write_file(upload, body, false, kStagedFileMode); !written) {
        return Detail::api_error(ApiError::StageError, written.error().message);
    }
    if (auto refusal = archive_refusal(upload, *staging / "extracted")) {
        append_audit_locked(actor, "package.publish", target, "rejected", *refusal);
        best_effort_save_locked();
        return Detail::api_error(ApiError::InvalidArchive, *refusal);
    }
    if (auto stored = Detail::store_blob_durably(upload, blob_path(*digest), body.size(), *digest); !stored) {
        return Detail::api_error(ApiError::BlobPublishFailed, stored.error().message);
    }

    const PackageBefore before{.existed = existing != nullptr,
                               .description = existing ? existing->description : std::string(),
                               .is_private = existing && existing->is_private};
    PackageMeta& record = packages[std::string(name)];
    if (!before.existed) {
        record.name = std::string(name);
        record.owners.insert(actor);
    }
    if (const auto description = api.http.header("x-package-description")) {
        record.description = Util::safe_utf8(*description);
    }
    if (const auto flag = api.http.header("x-package-private")) record.is_private = private_flag(*flag);
    record.releases.insert_or_assign(std::string(version), ReleaseMeta{
                                                               .version = std::string(version),
                                                               .sha256 = *digest,
                                                               .size_bytes = body.size(),
                                                               .yanked = false,
                                                               .publisher = actor,
                                                               .published_epoch = now_epoch_seconds(),
                                                               .signature = std::move(signature->signature),
                                                               .public_key = std::move(signature->public_key),
                                                               .binaries = {},
                                                           });
    append_audit_locked(actor, "package.publish", target, "ok", "sha256=" + *digest);
    if (auto failed = commit_save_locked()) {
        // Nothing on disk names the release, so memory goes back to what the disk holds: a retry then
        // publishes afresh instead of finding a release that a restart would lose. The blob may stay.
        audits.pop_back();
        if (!before.existed) {
            packages.erase(std::string(name));
        } else {
            record.releases.erase(std::string(version));
            record.description = before.description;
            record.is_private = before.is_private;
        }
        return std::move(*failed);
    }
    return Detail::json_answer(201, Util::JsonObject().add("name", name).add("version", version).add("sha256", *digest));
}

}  // namespace Zarn::Build::Registry
