// The registry client's downloads with digest checks.
#include "Zarn/Build/Package/RegistryDownloads.hpp"

#include <fmt/format.h>

#include "Build/Package/RegistryReplyReading.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::make_registry_error;
using System::SystemErrorCode;
using enum System::SystemErrorCode;

// A release download fails as IoError whatever the status; an artifact's 404 is a missing file.
constexpr Detail::StatusCodes kDownloadStatuses{.bad_request = IoError,
                                                .unauthorized = IoError,
                                                .forbidden = IoError,
                                                .not_found = IoError,
                                                .conflict = IoError,
                                                .other = IoError};
constexpr Detail::StatusCodes kArtifactStatuses{.bad_request = IoError,
                                                .unauthorized = IoError,
                                                .forbidden = IoError,
                                                .not_found = NotFound,
                                                .conflict = IoError,
                                                .other = IoError};

// Compares the SHA-256 of `body` with `expected` (no check when it is empty); a digest that differs
// fails with `mismatch_prefix` followed by ": expected <x>, got <y>". A hashing failure is returned.
Result::Result<void> check_digest(std::string_view body, std::string_view expected, std::string_view mismatch_prefix) {
    if (expected.empty()) return {};
    const std::string actual = ZARN_TRY(Util::sha256_hex_checked(body));
    if (actual == expected) return {};
    return Result::failure(make_registry_error(
        SystemErrorCode::InvalidArgument, fmt::format("{}: expected {}, got {}", mismatch_prefix, expected, actual)));
}

// Replaces `destination` with the verified bytes: 0644 less the umask, parents created, durable.
Result::Result<std::filesystem::path> store(const std::filesystem::path& destination, std::string_view body) {
    ZARN_TRY(Platform::atomic_write_file(destination, body, true, 0644));
    return destination;
}

// Whether `artifact` is served by the registry at `registry_url`: scheme, host (case ignored) and port
// equal. An empty or unreadable registry URL owns nothing.
bool same_origin(const Detail::ParsedHttpUrl& artifact, std::string_view registry_url) {
    if (Str::trim_ascii(registry_url).empty()) return false;
    auto registry = Detail::parse_registry_url(registry_url);
    if (!registry) return false;
    return artifact.scheme == registry->scheme && artifact.port == registry->port &&
           Str::to_lower_ascii(artifact.host) == Str::to_lower_ascii(registry->host);
}

// A refusal of a request that went without the caller's token says why: the token is kept for the
// registry it belongs to, and the caller did not name this one as that registry.
Result::Error withheld_token_error(Result::Error error, std::uint16_t status, std::string_view artifact_url) {
    if (status != 401 && status != 403) return error;
    return make_registry_error(
        static_cast<SystemErrorCode>(error.code),
        fmt::format("{}: the token was not sent: {} is not on the registry it belongs to (set registry_url)",
                    error.message, artifact_url));
}

}  // namespace

Result::Result<std::filesystem::path> download_release_archive(std::string_view registry_url, std::string_view name,
                                                               std::string_view version,
                                                               std::string_view expected_sha256,
                                                               const std::filesystem::path& destination,
                                                               const RegistryAuth& auth) {
    const std::string target = Detail::release_target(name, version) + "/download";
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", target, auth));
    ZARN_TRY(Detail::expect_status(reply, 200, kDownloadStatuses, fmt::format("registry download {}@{}", name, version),
                                   false));
    ZARN_TRY(check_digest(reply.body, expected_sha256,
                          fmt::format("registry archive SHA-256 mismatch for {}@{}", name, version)));
    return store(destination, reply.body);
}

Result::Result<std::filesystem::path> download_binary_artifact(std::string_view artifact_url,
                                                               std::string_view expected_sha256,
                                                               const std::filesystem::path& destination,
                                                               const RegistryAuth& auth,
                                                               std::string_view auth_registry_url) {
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(artifact_url));
    const bool token_withheld = !auth.token.empty() && !same_origin(url, auth_registry_url);
    const Detail::HeaderMap headers = token_withheld ? Detail::HeaderMap{} : Detail::authorization_headers(auth);
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_http_request(url, "GET", "", headers, ""));
    auto accepted = Detail::expect_status(reply, 200, kArtifactStatuses,
                                          fmt::format("binary artifact GET {}", artifact_url), false);
    if (!accepted) {
        if (!token_withheld) return Result::failure(std::move(accepted.error()));
        return Result::failure(withheld_token_error(std::move(accepted.error()), reply.status, artifact_url));
    }
    ZARN_TRY(check_digest(reply.body, expected_sha256, "binary artifact SHA-256 mismatch"));
    return store(destination, reply.body);
}

}  // namespace Zarn::Build::Package
