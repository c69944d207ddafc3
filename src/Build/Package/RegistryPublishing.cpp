// The registry client's uploads of source release archives and binary variants.
#include "Zarn/Build/Package/RegistryPublishing.hpp"

#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Semver/Version.hpp"
#include "Zarn/System/ReadFile.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::make_registry_error;
using System::SystemErrorCode;

// Only whether the text parses matters; the parsed version is discarded and the caller's own text
// goes into the request target.
Result::Result<void> require_semver(std::string_view version, std::string_view message) {
    if (Semver::parse_version(version, false)) return {};
    return Result::failure(make_registry_error(SystemErrorCode::InvalidArgument, message));
}

// 409 is a version (or variant) that holds other bytes; every other refusal, a missing release
// included, means this caller may not publish there.
SystemErrorCode publish_failure_code(std::uint16_t status) {
    // Called only once 200 and 201 are ruled out. A 409 gives AlreadyExists; 401, 404 and 500
    // alike give PermissionDenied, so the status in the message is what distinguishes them.
    return status == 409 ? SystemErrorCode::AlreadyExists : SystemErrorCode::PermissionDenied;
}

// The file's bytes and their digest; a hashing failure returns before any connection.
struct Upload {
    std::string bytes;
    // Serves as the X-Content-SHA256 header, as input to the signature and as the digest returned
    // to the caller, so it must always belong to `bytes`.
    std::string sha256;
};

// The digest is taken from the bytes in memory, not from a second read, so a file that changes on
// disk meanwhile cannot make the two disagree. Reading is bounded by kMaxPublishBytes because the
// whole file is held in memory.
Result::Result<Upload> read_upload(const std::filesystem::path& path) {
    Upload upload;
    upload.bytes = ZARN_TRY(FileSystem::read_file_bounded(path, {.max_bytes = kMaxPublishBytes}));
    upload.sha256 = ZARN_TRY(Util::sha256_hex_checked(upload.bytes));
    return upload;
}

// A reply with a refusing status is still a success here; the callers judge the status.
Result::Result<Detail::RawHttpReply> put(const Detail::ParsedHttpUrl& url, std::string_view target,
                                         const Detail::HeaderMap& headers, const Upload& upload) {
    return Detail::send_http_request(url, "PUT", target, headers, upload.bytes);
}

}  // namespace

// Version, URL, file and signature are all settled before the upload, so a local mistake fails
// without contacting the registry.
Result::Result<PublishResult> publish_package_archive(const PublishOptions& options) {
    ZARN_TRY(require_semver(options.version, "publish version must be strict SemVer (X.Y.Z)"));
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(options.registry_url));
    const Upload upload = ZARN_TRY(read_upload(options.archive_path));

    Detail::HeaderMap headers = Detail::authorization_headers({options.token});
    headers.emplace("X-Content-SHA256", upload.sha256);
    // Signing is optional, but once a seed is given, a signing failure ends the publish; it does
    // not fall back to an unsigned upload.
    if (options.signing_seed) {
        const std::filesystem::path& seed = *options.signing_seed;
        headers.emplace("X-Package-Signature",
                        ZARN_TRY(Provenance::sign_package(options.name, options.version, upload.sha256, seed)));
        // Derived from the same seed as the signature, so the two headers form a matching pair.
        headers.emplace("X-Package-Public-Key", ZARN_TRY(Provenance::public_key_from_seed(seed)));
    }
    // A public package sends no such header at all, rather than one saying "false".
    if (options.private_package) headers.emplace("X-Package-Private", "true");
    if (!options.description.empty()) headers.emplace("X-Package-Description", options.description);

    const Detail::RawHttpReply reply =
        ZARN_TRY(put(url, Detail::release_target(options.name, options.version), headers, upload));
    // Both statuses are success: 201 gives already_published = false and 200 gives true, so
    // repeating a publish can succeed.
    if (reply.status == 200 || reply.status == 201) {
        return PublishResult{.sha256 = upload.sha256, .already_published = reply.status == 200};
    }
    return Result::failure(make_registry_error(
        publish_failure_code(reply.status), fmt::format("registry publish {}@{} failed with HTTP {}: {}", options.name,
                                                        options.version, reply.status, reply.body)));
}

Result::Result<std::string> publish_binary_variant(const BinaryPublishOptions& options) {
    ZARN_TRY(require_semver(options.version, "binary variant version must be strict SemVer"));
    // An empty id would leave the target ending in "/binaries/", naming no variant.
    if (options.variant_id.empty()) {
        return Result::failure(
            make_registry_error(SystemErrorCode::InvalidArgument, "binary variant id must not be empty"));
    }
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(options.registry_url));
    // Not const, unlike in publish_package_archive, so that the digest can be moved out at the
    // end.
    Upload upload = ZARN_TRY(read_upload(options.artifact_path));

    Detail::HeaderMap headers = Detail::authorization_headers({options.token});
    headers.emplace("X-Content-SHA256", upload.sha256);
    if (options.signing_seed) {
        const std::filesystem::path& seed = *options.signing_seed;
        // Kept in a named variable because the span below only refers to its bytes, which must
        // live until sign_message returns.
        const std::string message = Provenance::canonical_binary_message(options.variant_id, upload.sha256);
        headers.emplace("X-Binary-Signature",
                        ZARN_TRY(Provenance::sign_message(std::as_bytes(std::span(message)), seed)));
        headers.emplace("X-Binary-Public-Key", ZARN_TRY(Provenance::public_key_from_seed(seed)));
    }

    const std::string target = Detail::release_target(options.name, options.version) + "/binaries/" +
                               Detail::encode_segment(options.variant_id);
    const Detail::RawHttpReply reply = ZARN_TRY(put(url, target, headers, upload));
    // Returns the digest for 200 and 201 alike, so the caller does not learn whether the variant
    // was already there. The move is spelled out because a member of a local object is not moved
    // implicitly on return.
    if (reply.status == 200 || reply.status == 201) return std::move(upload.sha256);
    return Result::failure(
        make_registry_error(publish_failure_code(reply.status),
                            fmt::format("registry binary publish {}@{}/{} failed with HTTP {}", options.name,
                                        options.version, options.variant_id, reply.status)));
}

}  // namespace Zarn::Build::Package
