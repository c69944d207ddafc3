// Source release routes: publishing a release (PUT /api/v1/packages/{name}/{version}) and its detail.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/PublishPipeline.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Semver/Version.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Detail::PublishCheck;

// The checks of a release upload after authentication, in their order; a body over the limit is
// refused beside the quota, as for binary variants.
constexpr PublishCheck kReleaseChecks[] = {PublishCheck::Id,        PublishCheck::Right,    PublishCheck::Digest,
                                           PublishCheck::Signature, PublishCheck::Conflict, PublishCheck::BodyLimit,
                                           PublishCheck::Quota};
constexpr Detail::PublishRules kReleaseRules{
    .checks = kReleaseChecks,
    .signature_headers = Detail::SignedUpload::Package,
    .too_large_message = "release archive exceeds limit",
    .conflict_message = "release already exists with different content digest",
    .audit_action = "package.publish",
    .denied_detail = "unauthorized publisher",
    .conflict_detail = "immutable release overwrite rejected",
    .staging_prefix = "qel_reg_probe_",
    .staged_name = "upload.tar",
    .check_archive = true,
};

// "true" and "1" make a package private, every other value public.
bool private_flag(std::string_view value) noexcept { return value == "true" || value == "1"; }

// A source release under the path's name and version; the package is created when it is new.
class ReleaseTarget final : public Detail::PublishTarget {
  public:
    // Keeps a reference to the request and views of its path segments, without copying them, so
    // the target must not outlive `api`. Segments 3 and 4 must exist.
    explicit ReleaseTarget(const RegistryService::ApiRequest& api)
        : api_(api), name_(api.segments[3]), version_(api.segments[4]) {}

    std::optional<HttpResponse> id_refusal() const override {
        if (Semver::parse_version(version_, false)) return std::nullopt;
        return Detail::api_error(ApiError::InvalidVersion, "release version must be strict SemVer");
    }

    // Empty both for a new package and for a new version of a known one: with only 1.0.0 stored,
    // an upload of 1.1.0 gets no digest. A yanked release still gives its digest, since the flag
    // is not looked at here, so yanking does not make a version number look free.
    std::optional<std::string_view> published_digest(const Detail::PublishPlace& place) const override {
        if (place.package == nullptr) return std::nullopt;
        const auto release = place.package->releases.find(version_);
        if (release == place.package->releases.end()) return std::nullopt;
        return release->second.sha256;
    }

    // Changes only the tables in memory and notes in `before_` what undo needs to take the change
    // back. The version is taken to be new: insert_or_assign would replace an existing release,
    // and `before_` keeps no copy of one.
    void record(RegistryService& service, Detail::PublishedUpload upload) override {
        // Must come before operator[] below, which creates a missing package and would make every
        // package look as if it had existed.
        before_.existed = service.packages.contains(name_);
        PackageMeta& package = service.packages[std::string(name_)];
        // Copied before the headers below can overwrite them. For a new package these are just the
        // defaults, and undo does not use them.
        before_.description = package.description;
        before_.is_private = package.is_private;
        // Only the first publication sets the name and an owner; later ones leave the owners as
        // they are. The publisher is copied here because the release record below moves it out of
        // `upload`.
        if (!before_.existed) {
            package.name = std::string(name_);
            package.owners.insert(upload.publisher);
        }
        // Without the header an existing package keeps its description, and a new one starts with
        // an empty one.
        if (const auto description = api_.http.header("x-package-description")) {
            package.description = Util::safe_utf8(*description);
        }
        // A missing header leaves the flag alone, but a present one decides it either way: "0"
        // sent with a new version turns a private package public, for all its releases.
        if (const auto flag = api_.http.header("x-package-private")) package.is_private = private_flag(*flag);
        package.releases.insert_or_assign(std::string(version_), ReleaseMeta{
                                                                     .version = std::string(version_),
                                                                     .sha256 = std::move(upload.sha256),
                                                                     .size_bytes = upload.size_bytes,
                                                                     .yanked = false,
                                                                     .publisher = std::move(upload.publisher),
                                                                     .published_epoch = upload.published_epoch,
                                                                     .signature = std::move(upload.signature),
                                                                     .public_key = std::move(upload.public_key),
                                                                     .binaries = {},
                                                                 });
    }

    // Reverses one call of record, and must follow it, since it trusts `before_`. The saved
    // description is moved out, so it works once per record.
    void undo(RegistryService& service) override {
        // A package that record created goes as a whole, with its owner and its single release.
        if (!before_.existed) {
            service.packages.erase(name_);
            return;
        }
        // For an older package, erasing the version is enough because it was not there before.
        // Owners need no restoring, as record changes them only for a new package.
        PackageMeta& package = service.packages.at(name_);
        package.releases.erase(std::string(version_));
        package.description = std::move(before_.description);
        package.is_private = before_.is_private;
    }

    std::string audit_target() const override { return fmt::format("{}@{}", name_, version_); }

    HttpResponse created(std::string_view digest) const override {
        return Detail::json_answer(
            201, Util::JsonObject().add("name", name_).add("version", version_).add("sha256", digest));
    }

  private:
    // What a publication changes in a package that already existed, so that a failed save can undo it.
    struct PackageBefore {
        // Decides which way undo goes: false removes the whole package, true removes the release
        // and puts the two fields below back.
        bool existed = false;
        std::string description;
        bool is_private = false;
    };

    const RegistryService::ApiRequest& api_;
    std::string_view name_;
    std::string_view version_;
    PackageBefore before_;
};

}  // namespace

// The name written into the body is the path segment, which equals the stored key because the
// lookup is exact. Refusals return before with_etag, so only the 200 answer passes through it.
HttpResponse RegistryService::route_release_get_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    Util::JsonWriter body;
    Detail::write_release_json(body, *found->release, Detail::ReleaseView::Detail, api.segments[3]);
    return Detail::with_etag(Detail::json_answer(200, std::move(body)), api.http);
}

// The target lives on the stack for this one upload, so its `before_` is never shared between
// requests, and `api` outlives the views it holds.
HttpResponse RegistryService::route_release_publish_locked(const ApiRequest& api) {
    ReleaseTarget target(api);
    return Detail::publish_upload(*this, api, kReleaseRules, target);
}

}  // namespace Zarn::Build::Registry
