// Binary variant routes: the variant list and detail of a release, the upload of a variant and its
// yank and unyank.
#include <utility>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/PublishPipeline.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Detail::PublishCheck;

// The refusal text in id_refusal spells this limit out as 1-128, so the two have to change
// together.
constexpr std::size_t kMaxVariantIdBytes = 128;

// The checks of a variant upload after authentication, in their order. Refusals and conflicts leave
// no audit entry.
constexpr PublishCheck kVariantChecks[] = {
    PublishCheck::Id,      PublishCheck::PackageExists, PublishCheck::Right, PublishCheck::ReleaseExists,
    PublishCheck::Digest,  PublishCheck::BodyLimit,     PublishCheck::Quota, PublishCheck::Signature,
    PublishCheck::Conflict};
// The staging prefix has to be one of kUploadStagingPrefixes: remove_stale_staging passes over
// names with other prefixes, so a directory left by a crashed upload would stay.
constexpr Detail::PublishRules kVariantRules{
    .checks = kVariantChecks,
    .signature_headers = Detail::SignedUpload::Binary,
    .too_large_message = "binary artifact exceeds limit",
    .conflict_message = "binary variant already exists with different content digest",
    .audit_action = "binary.publish",
    .denied_detail = "",
    .conflict_detail = "",
    .staging_prefix = "qel_reg_binary_",
    .staged_name = "binary",
    .check_archive = false,
};

// name@version/variant, from the path segments as given.
std::string variant_target(const RegistryService::ApiRequest& api) {
    return fmt::format("{}@{}/{}", api.segments[3], api.segments[4], api.segments[6]);
}

// A binary variant under the path's variant id, in a release that exists.
class VariantTarget final : public Detail::PublishTarget {
  public:
    // Keeps a reference to the request and a view of its segment text, so the request has to
    // outlive this object.
    explicit VariantTarget(const RegistryService::ApiRequest& api) : api_(api), variant_id_(api.segments[6]) {}

    std::optional<HttpResponse> id_refusal() const override {
        // Id heads kVariantChecks, so a malformed id is refused before the package is looked up.
        if (Detail::valid_name(variant_id_, kMaxVariantIdBytes)) return std::nullopt;
        return Detail::api_error(ApiError::InvalidVariantId, "variant id must be 1-128 chars of [A-Za-z0-9._-]");
    }

    std::optional<std::string_view> published_digest(const Detail::PublishPlace& place) const override {
        // Without a release there is no digest to compare, which reads the same as a variant id
        // not yet taken.
        if (place.release == nullptr) return std::nullopt;
        const auto variant = place.release->binaries.find(variant_id_);
        if (variant == place.release->binaries.end()) return std::nullopt;
        // The yanked flag is not consulted, so a yanked variant still occupies its id. The result
        // is a view into the stored record and must not be used after record or undo changes that
        // entry.
        return variant->second.sha256;
    }

    void record(RegistryService& service, Detail::PublishedUpload upload) override {
        // Replaces the whole entry if the id is present, which also resets yanked to false. The
        // strings are moved out of the upload, so it is spent afterwards.
        binaries(service).insert_or_assign(std::string(variant_id_), BinaryReleaseMeta{
                                                                         .variant_id = std::string(variant_id_),
                                                                         .sha256 = std::move(upload.sha256),
                                                                         .size_bytes = upload.size_bytes,
                                                                         .yanked = false,
                                                                         .signature = std::move(upload.signature),
                                                                         .public_key = std::move(upload.public_key),
                                                                         .publisher = std::move(upload.publisher),
                                                                         .published_epoch = upload.published_epoch,
                                                                     });
    }

    // Erases the entry and brings no earlier one back, so it reverses record only where the id was
    // new.
    void undo(RegistryService& service) override { binaries(service).erase(std::string(variant_id_)); }

    std::string audit_target() const override { return variant_target(api_); }

    HttpResponse created(std::string_view digest) const override {
        return Detail::json_answer(201, Util::JsonObject().add("variant_id", variant_id_).add("sha256", digest));
    }

  private:
    MapBy<BinaryReleaseMeta>& binaries(RegistryService& service) const {
        // Both at() calls throw when the package or release is missing instead of creating an
        // empty one; the PackageExists and ReleaseExists checks have to come before record.
        return service.packages.at(api_.segments[3]).releases.at(std::string(api_.segments[4])).binaries;
    }

    const RegistryService::ApiRequest& api_;
    std::string_view variant_id_;
};

}  // namespace

HttpResponse RegistryService::route_binary_list_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    Util::JsonWriter body;
    // The map key is not needed here, because record stores the variant id inside the value as
    // well.
    body.begin_object().key("binaries").array(found->release->binaries, [](Util::JsonWriter& out, const auto& entry) {
        Detail::write_binary_json(out, entry.second, Detail::BinaryView::Listing);
    });
    body.end_object();
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

HttpResponse RegistryService::route_variant_get_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    // Looked up only after the release proved readable, so a caller without access gets that
    // answer and learns nothing about the variant.
    auto variant = Detail::find_variant(*found->release, api.segments[6]);
    if (!variant) return std::move(variant).error();
    Util::JsonWriter body;
    Detail::write_variant_detail_json(body, **variant, api.segments[3], api.segments[4], api.segments[6]);
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

HttpResponse RegistryService::route_variant_publish_locked(const ApiRequest& api) {
    // Lives on the stack for this one call, as does its reference to the request.
    VariantTarget target(api);
    return Detail::publish_upload(*this, api, kVariantRules, target);
}

HttpResponse RegistryService::route_variant_yank_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const auto package = packages.find(api.segments[3]);
    if (package == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    // Comes before the release and variant lookups, so a caller without the right cannot tell from
    // the answer which of them exist.
    if (auto refused = Detail::publish_refusal(api.caller, &package->second, "insufficient yank authority")) {
        return std::move(*refused);
    }
    const auto release = package->second.releases.find(api.segments[4]);
    if (release == package->second.releases.end()) return Detail::api_error(ApiError::NotFound, "release not found");
    const auto variant = release->second.binaries.find(api.segments[6]);
    if (variant == release->second.binaries.end()) {
        return Detail::api_error(ApiError::NotFound, "binary variant not found");
    }
    const bool yanked = Detail::requested_yank(api.http.body);
    // Sets the flag in place and keeps the old value, of which previous is then the only copy.
    // Yanking a listed variant gives yanked true and previous false; repeating the request gives
    // true and true.
    const bool previous = std::exchange(variant->second.yanked, yanked);
    // Written without comparing yanked with previous, so a request that changes nothing is
    // recorded too, and it is appended before the commit.
    append_audit_locked(api.caller->username, yanked ? "binary.yank" : "binary.unyank", variant_target(api), "ok", "");
    return commit_yank_locked(
        variant->second.yanked, previous,
        Detail::json_answer(200, Util::JsonObject().add("variant_id", api.segments[6]).add("yanked", yanked)));
}

}  // namespace Zarn::Build::Registry
