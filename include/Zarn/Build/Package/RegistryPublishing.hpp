// The registry client's uploads: a package's source release archive and one binary variant of a
// release, each optionally signed with an Ed25519 signing seed.
//
// Each call reads the file whole (at most kMaxPublishBytes), hashes it, signs the canonical message
// when a seed is given and sends one PUT whose body is the file's bytes; nothing is sent before the
// version, URL, file, digest, signature and headers are all accepted.
//   PublishOptions options{.registry_url = url, .name = "demo", .version = "1.0.0", .archive_path = tar};
//   options.signing_seed = seed_path;
//   const PublishResult published = ZARN_TRY(publish_package_archive(options));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// The largest archive or artifact that is read and uploaded.
inline constexpr std::uint64_t kMaxPublishBytes = 16777216;

// What publish_package_archive uploads.
struct PublishOptions {
    std::string registry_url;
    std::string name;
    std::string version;  // strict semantic version; pre-release and build parts allowed
    std::filesystem::path archive_path;
    std::string description;                            // empty: no description header
    bool private_package = false;                       // true marks the package private on the registry
    std::string token;                                  // empty: anonymous
    std::optional<std::filesystem::path> signing_seed;  // present: the upload is signed
};

// What publish_binary_variant uploads.
struct BinaryPublishOptions {
    std::string registry_url;
    std::string name;
    std::string version;     // the release the variant belongs to; strict semantic version
    std::string variant_id;  // never empty; the registry checks its characters
    std::filesystem::path artifact_path;
    std::optional<std::filesystem::path> signing_seed;
    std::string token;
};

// The outcome of an accepted source release upload.
struct PublishResult {
    std::string sha256;              // the archive's digest as the client computed it, 64 lowercase hex
    bool already_published = false;  // the registry held this version with this digest already (200)
};

// Uploads the archive as `name`@`version`. 201 gives `already_published` false, 200 true. A re-upload
// of the same bytes is answered before the description, private flag and signature are looked at, so
// none of them changes a stored release: sign the first upload. Refusals before sending:
// InvalidArgument "publish version must be strict SemVer (X.Y.Z)", the unchanged errors of the URL,
// the file read (LimitExceeded above kMaxPublishBytes), the seed and the header check (a description
// or token holding CR or LF). A 409 is AlreadyExists, every other status PermissionDenied, both
// "registry publish <name>@<version> failed with HTTP <status>: <body>".
[[nodiscard]] Result::Result<PublishResult> publish_package_archive(const PublishOptions& options);

// Uploads the artifact as variant `variant_id` of `name`@`version` and returns its digest; the
// signature covers the canonical binary message of the variant id and digest. Refusals before
// sending: InvalidArgument "binary variant version must be strict SemVer" or "binary variant id must
// not be empty", then the unchanged errors as above. A 409 is AlreadyExists, every other status but
// 200 and 201 PermissionDenied (a missing release too), both "registry binary publish
// <name>@<version>/<variant_id> failed with HTTP <status>".
[[nodiscard]] Result::Result<std::string> publish_binary_variant(const BinaryPublishOptions& options);

}  // namespace Zarn::Build::Package
