// The one road of an upload into the release blob store, shared by source releases and binary
// variants: the checks in each route's own order, the staging, the blob, the record, the audit and a
// committed save that is undone when it fails.
//
//   constexpr PublishCheck kChecks[] = {PublishCheck::Id, PublishCheck::Right, ...};
//   ReleaseTarget target(api);  // a PublishTarget: the id rule and the record of this route
//   return publish_upload(*this, api, kReleaseRules, target);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry::Detail {

// The checks made before anything is written; the first that refuses answers. Authentication
// always comes first, then each route makes the ones it lists, in its order.
enum class PublishCheck : std::uint8_t {
    Id,             // the version or variant id of the path, by the target's rule
    PackageExists,  // 404 "package not found"
    Right,          // can_publish_package for the path's package, or for one to be created
    ReleaseExists,  // 404 "release not found"
    Digest,         // "x-content-sha256", when sent, equals the body's SHA-256
    BodyLimit,      // the body fits `max_body_bytes`
    Quota,          // the body fits the storage quota
    Signature,      // the shape of the signature headers
    Conflict,       // something is published under the id: 200 for the same digest, else 409
};

// Which upload the signature headers belong to: "Package" reads "x-package-signature" and
// "x-package-public-key", "Binary" the "x-binary-…" pair; messages name them as "X-Package-Signature".
enum class SignedUpload : std::uint8_t { Package, Binary };

// What sets one publish route apart, as data.
struct PublishRules {
    std::span<const PublishCheck> checks;
    SignedUpload signature_headers = SignedUpload::Package;
    std::string_view too_large_message;
    std::string_view conflict_message;
    // The audit action of every entry; a refusal with an empty detail leaves no entry, one with a
    // detail is recorded under outcome "denied" or "conflict" and saved at once (best effort).
    std::string_view audit_action;
    std::string_view denied_detail;
    std::string_view conflict_detail;
    // The upload's private staging directory below the data directory and its file there.
    std::string_view staging_prefix;
    std::string_view staged_name;
    // Source releases must extract as a safe tar; a refused archive answers 422 "invalid_archive"
    // and is audited "rejected" with the refusal as detail. When the server cannot unpack it (a full
    // disk, a failing write or rename), that is no fault of the archive: 500 "stage_error", audited
    // "failed" like every failure of the storage before the record.
    bool check_archive = false;
};

// The upload as it is recorded.
struct PublishedUpload {
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::string signature;  // as sent, empty when unsigned
    std::string public_key;
    std::string publisher;
    std::int64_t published_epoch = 0;
};

// The package and release that the path names, as the checks found them (null when absent).
struct PublishPlace {
    const PackageMeta* package = nullptr;
    const ReleaseMeta* release = nullptr;
};

// The route's side of one upload: its id rule, what is published under the id, and its record.
class PublishTarget {
  public:
    virtual ~PublishTarget() = default;
    // The refusal of the path's version or variant id; nothing when the id passes.
    [[nodiscard]] virtual std::optional<HttpResponse> id_refusal() const = 0;
    // The digest of what is published under the id at `place`, or nothing.
    [[nodiscard]] virtual std::optional<std::string_view> published_digest(const PublishPlace& place) const = 0;
    // Stores the record of `upload` in the tables; undo() takes back exactly that change.
    virtual void record(RegistryService& service, PublishedUpload upload) = 0;
    virtual void undo(RegistryService& service) = 0;
    // The audit target of the upload ("name@version" or "name@version/variant").
    [[nodiscard]] virtual std::string audit_target() const = 0;
    // The 201 answer.
    [[nodiscard]] virtual HttpResponse created(std::string_view digest) const = 0;
};

// Publishes the body of `api` under `target` as `rules` say, with the service mutex held. Every
// answer with status 500 is logged with the error's whole chain and carries no server path; a failure
// of the staging, the unpacking or the blob store is also audited with the outcome "failed".
[[nodiscard]] HttpResponse publish_upload(RegistryService& service, const RegistryService::ApiRequest& api,
                                          const PublishRules& rules, PublishTarget& target);

// `message` with every mention of the upload's staging directory cut out, so that a refusal names
// the upload's own files ("upload.tar", "extracted/...") but never where the server keeps them.
[[nodiscard]] std::string hide_staging_path(std::string_view message, const std::filesystem::path& staging);

}  // namespace Zarn::Build::Registry::Detail
