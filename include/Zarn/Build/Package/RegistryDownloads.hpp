// The registry client's downloads: a release's source archive and a binary artifact, each stored only
// after its SHA-256 digest matched.
//
// The whole reply is held in memory and hashed before anything is written; the destination is then
// replaced atomically and durably (mode 0644 less the umask, parents created), so it keeps its old
// bytes or holds exactly the verified ones.
//   ZARN_TRY(download_release_archive(url, "demo", "1.0.0", release.sha256, dest, {token}));
#pragma once

#include <filesystem>
#include <string_view>

#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// Fetches "<registry_url>/api/v1/packages/<name>/<version>/download". Any status but 200 is IoError
// "registry download <name>@<version> failed with HTTP <status>"; a digest other than
// `expected_sha256` (64 lowercase hex digits, or empty to accept any bytes) is InvalidArgument
// "registry archive SHA-256 mismatch for <name>@<version>: expected <x>, got <y>".
[[nodiscard]] Result::Result<std::filesystem::path> download_release_archive(
    std::string_view registry_url, std::string_view name, std::string_view version, std::string_view expected_sha256,
    const std::filesystem::path& destination, const RegistryAuth& auth);

// Fetches the absolute `artifact_url` (its path requested as written, a trailing "/" dropped). The
// token of `auth` is sent only when the artifact lives at `auth_registry_url` (same scheme, host
// ignoring case, and port), so a variant pointing elsewhere never receives it. 404 is NotFound and any
// other status but 200 IoError "binary artifact GET <url> failed with HTTP <status>"; when a token was
// withheld and the answer is 401 or 403, the message goes on ": the token was not sent: <url> is not
// on the registry it belongs to (set registry_url)". A digest mismatch is InvalidArgument "binary
// artifact SHA-256 mismatch: expected <x>, got <y>".
[[nodiscard]] Result::Result<std::filesystem::path> download_binary_artifact(std::string_view artifact_url,
                                                                             std::string_view expected_sha256,
                                                                             const std::filesystem::path& destination,
                                                                             const RegistryAuth& auth,
                                                                             std::string_view auth_registry_url = {});

}  // namespace Zarn::Build::Package
