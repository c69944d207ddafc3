// fetch-release: lists a package's releases on a registry, checks the chosen release's signature
// against trusted public keys and downloads its source archive with its SHA-256 digest checked;
// with --unpack, extracts it in the Zarn package's isolated extraction worker.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Archive/IsolatedExtraction.hpp"
#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Package/RegistryDownloads.hpp"
#include "Zarn/Build/Provenance/TrustDecision.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Semver/Version.hpp"

namespace {

namespace Package = Zarn::Build::Package;
namespace Provenance = Zarn::Build::Provenance;
using Zarn::Result::Result;

// The worker program that the Zarn package installs (or builds, as a subproject); the build takes
// its path from the imported target Zarn::zarn-extraction-worker.
constexpr const char* kExtractionWorker = ZARN_EXTRACTION_WORKER;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: fetch-release [--unpack DIR] REGISTRY_URL PACKAGE VERSION DESTINATION [TRUSTED_KEY...]\n"
    "Lists PACKAGE's releases, then downloads VERSION's source archive to DESTINATION once its\n"
    "signature verifies against one of the trusted Ed25519 public keys (64 hex digits each) and its\n"
    "bytes match the digest that the registry lists. Without a trusted key, an unsigned release is\n"
    "taken. The token in QEL_REGISTRY_TOKEN, when set, goes to the registry as a bearer token.\n"
    "With --unpack, the archive is then extracted into the new directory DIR by a separate,\n"
    "confined worker process, and DIR appears only once the whole tree has been checked.\n";

struct Request {
    std::string registry_url;
    std::string package;
    Zarn::Semver::Version version;
    std::filesystem::path destination;
    std::vector<std::string> trusted_keys;
    std::optional<std::filesystem::path> unpack_into;
};

std::string version_text(const Zarn::Semver::Version& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.prerelease.empty()) text += "-" + version.prerelease;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

std::optional<Request> read_arguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<std::filesystem::path> unpack_into;
    if (arguments.size() >= 2 && arguments[0] == "--unpack") {
        unpack_into = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.size() < 4) return std::nullopt;
    const auto version = Zarn::Semver::parse_version(arguments[2], false);
    if (!version) return std::nullopt;
    return Request{.registry_url = arguments[0],
                   .package = arguments[1],
                   .version = *version,
                   .destination = arguments[3],
                   .trusted_keys = std::vector<std::string>(arguments.begin() + 4, arguments.end()),
                   .unpack_into = unpack_into};
}

// An archive from a registry is untrusted input: it is decoded in the worker process under memory,
// time and size limits, and the tree it leaves is checked before it is published under its name.
Result<void> unpack_release(const std::filesystem::path& archive, const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::absolute(directory, error).lexically_normal();
    if (error) return Zarn::Result::failure(Zarn::Result::fail("cannot resolve the unpack directory"));
    if (!target.has_filename()) target = target.parent_path();
    Zarn::Archive::IsolationOptions options;
    options.worker_executable = kExtractionWorker;
    Zarn::Archive::StagedTree tree =
        ZARN_TRY(Zarn::Archive::extract_staged_isolated(archive, target.parent_path(), options));
    const Zarn::Archive::PublishResult published = ZARN_TRY(tree.publish(target.filename().string()));
    fmt::print("unpacked {} entries ({} bytes) into {} in an isolated worker\n", published.entries, published.bytes,
               directory.string());
    return {};
}

Result<void> fetch_release(const Request& request, const Package::RegistryAuth& auth) {
    const auto releases = ZARN_TRY(Package::fetch_package_releases(request.registry_url, request.package, auth));
    const Package::ReleaseRecord* chosen = nullptr;
    for (const Package::ReleaseRecord& release : releases) {
        fmt::print("{} {}{} sha256:{} {}\n", release.name, version_text(release.version),
                   release.yanked ? " (yanked)" : "", release.sha256, release.signature ? "signed" : "unsigned");
        if (release.version == request.version) chosen = &release;
    }
    if (chosen == nullptr) return Zarn::Result::failure(Zarn::Result::fail("no such release"));

    // The signature covers the name, version and digest, and the download is checked against that
    // digest: verifying first means no byte of an untrusted release is ever written.
    const Provenance::PackageSignature signature{.sha256 = chosen->sha256,
                                                 .signature = chosen->signature.value_or(""),
                                                 .public_key = chosen->public_key.value_or("")};
    const Provenance::TrustDecision decision = ZARN_TRY(Provenance::verify_trusted_package_signature(
        request.package, version_text(chosen->version), signature, request.trusted_keys));
    fmt::print("signature: {}\n", Provenance::trust_decision_name(decision));
    const bool accepted = decision == Provenance::TrustDecision::Verified ||
                          (decision == Provenance::TrustDecision::Unsigned && request.trusted_keys.empty());
    if (!accepted) return Zarn::Result::failure(Zarn::Result::fail("release not signed by a trusted key"));

    ZARN_TRY(Package::download_release_archive(request.registry_url, request.package, version_text(chosen->version),
                                               chosen->sha256, request.destination, auth));
    fmt::print("downloaded {} with its digest checked\n", request.destination.string());
    if (request.unpack_into) ZARN_TRY(unpack_release(request.destination, *request.unpack_into));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Request> request = read_arguments(argc, argv);
    if (!request) {
        const bool asked = argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
        fmt::print(asked ? stdout : stderr, "{}", kUsage);
        return asked ? EXIT_SUCCESS : kExitUsage;
    }
    const char* token = std::getenv("QEL_REGISTRY_TOKEN");
    const Package::RegistryAuth auth{.token = token != nullptr ? token : ""};
    if (auto fetched = fetch_release(*request, auth); !fetched) {
        fmt::print(stderr, "fetch-release: {}\n", Zarn::Result::format_chain(fetched.error()));
        return kExitFailure;
    }
    return EXIT_SUCCESS;
}
