// Binary variant routes: the variant list and detail of a release, the upload of a variant and its
// yank and unyank.
#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/BlobStore.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Registry/UploadChecks.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

constexpr std::size_t kMaxVariantIdBytes = 128;
constexpr std::uint32_t kStagedFileMode = 0644;

// name@version/variant, from the path segments as given.
std::string variant_target(const RegistryService::ApiRequest& api) {
    return fmt::format("{}@{}/{}", api.segments[3], api.segments[4], api.segments[6]);
}

}  // namespace

HttpResponse RegistryService::route_binary_list_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    Util::JsonWriter body;
    body.begin_object().key("binaries").array(found->release->binaries, [](Util::JsonWriter& out, const auto& entry) {
        Detail::write_binary_json(out, entry.second, Detail::BinaryView::Listing);
    });
    body.end_object();
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

HttpResponse RegistryService::route_variant_get_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    auto variant = Detail::find_variant(*found->release, api.segments[6]);
    if (!variant) return std::move(variant).error();
    Util::JsonWriter body;
    Detail::write_variant_detail_json(body, **variant, api.segments[3], api.segments[4], api.segments[6]);
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

HttpResponse RegistryService::route_variant_publish_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const std::string_view variant_id = api.segments[6];
    if (!Detail::valid_name(variant_id, kMaxVariantIdBytes)) {
        return Detail::api_error(ApiError::InvalidVariantId, "variant id must be 1-128 chars of [A-Za-z0-9._-]");
    }
    const auto package = packages.find(api.segments[3]);
    if (package == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    if (!Detail::can_publish_package(api.caller, &package->second)) {
        return Detail::api_error(ApiError::Forbidden, "insufficient publish authority or ownership");
    }
    const auto release = package->second.releases.find(api.segments[4]);
    if (release == package->second.releases.end()) return Detail::api_error(ApiError::NotFound, "release not found");

    const std::string& body = api.http.body;
    auto digest = Detail::checked_upload_digest(api.http);
    if (!digest) return std::move(digest).error();
    if (body.size() > config.max_body_bytes) {
        return Detail::api_error(ApiError::TooLarge, "binary artifact exceeds limit");
    }
    if (auto refused = quota_refusal_locked(body.size())) return std::move(*refused);
    auto signature = Detail::upload_signature(api.http, Detail::SignedUpload::Binary);
    if (!signature) return std::move(signature).error();
    MapBy<BinaryReleaseMeta>& binaries = release->second.binaries;
    if (const auto existing = binaries.find(variant_id); existing != binaries.end()) {
        if (Util::digest_equal(existing->second.sha256, *digest)) {
            return Detail::json_answer(200, Util::JsonObject().add("status", "already_published").add("sha256", *digest));
        }
        return Detail::api_error(ApiError::ImmutableConflict,
                                 "binary variant already exists with different content digest");
    }

    auto staging = Detail::create_upload_staging(config.data_dir, "qel_reg_binary_");
    if (!staging) return Detail::api_error(ApiError::StageError, staging.error().message);
    const std::filesystem::path staged = *staging / "binary";
    if (auto written = Platform::atomic_write_file(staged, body, false, kStagedFileMode); !written) {
        return Detail::api_error(ApiError::StageError, written.error().message);
    }
    if (auto stored = Detail::store_blob_durably(staged, blob_path(*digest), body.size(), *digest); !stored) {
        return Detail::api_error(ApiError::BlobPublishFailed, stored.error().message);
    }

    binaries.insert_or_assign(std::string(variant_id), BinaryReleaseMeta{
                                                           .variant_id = std::string(variant_id),
                                                           .sha256 = *digest,
                                                           .size_bytes = body.size(),
                                                           .yanked = false,
                                                           .signature = std::move(signature->signature),
                                                           .public_key = std::move(signature->public_key),
                                                           .publisher = api.caller->username,
                                                           .published_epoch = now_epoch_seconds(),
                                                       });
    append_audit_locked(api.caller->username, "binary.publish", variant_target(api), "ok", "sha256=" + *digest);
    if (auto failed = commit_save_locked()) {
        // Nothing on disk names the variant, so it goes from memory too: a retry publishes it afresh.
        // The blob may stay; it is content-addressed and harmless.
        binaries.erase(std::string(variant_id));
        audits.pop_back();
        return std::move(*failed);
    }
    return Detail::json_answer(201, Util::JsonObject().add("variant_id", variant_id).add("sha256", *digest));
}

HttpResponse RegistryService::route_variant_yank_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const auto package = packages.find(api.segments[3]);
    if (package == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    if (!Detail::can_publish_package(api.caller, &package->second)) {
        return Detail::api_error(ApiError::Forbidden, "insufficient yank authority");
    }
    const auto release = package->second.releases.find(api.segments[4]);
    if (release == package->second.releases.end()) return Detail::api_error(ApiError::NotFound, "release not found");
    const auto variant = release->second.binaries.find(api.segments[6]);
    if (variant == release->second.binaries.end()) {
        return Detail::api_error(ApiError::NotFound, "binary variant not found");
    }
    const bool yanked = Detail::requested_yank(api.http.body);
    variant->second.yanked = yanked;
    append_audit_locked(api.caller->username, yanked ? "binary.yank" : "binary.unyank", variant_target(api), "ok", "");
    best_effort_save_locked();
    return Detail::json_answer(200, Util::JsonObject().add("variant_id", api.segments[6]).add("yanked", yanked));
}

}  // namespace Zarn::Build::Registry
