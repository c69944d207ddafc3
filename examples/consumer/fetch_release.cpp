// fetch-release: lists a package's releases on a registry, checks the chosen release's signature
// against trusted public keys and downloads its source archive with its SHA-256 digest checked;
// with --unpack, extracts it in the Zarn package's isolated extraction worker. Run again, it keeps
// what an earlier run left when that is the same release, and refuses before writing anything when
// something else stands in its place.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Semver/Version.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

namespace Package = Zarn::Build::Package;
namespace Provenance = Zarn::Build::Provenance;
namespace fs = std::filesystem;
using Zarn::Result::Result;

// The worker program that the Zarn package installs (or builds, as a subproject); the build takes
// its path from the imported target Zarn::zarn-extraction-worker.
constexpr const char* kExtractionWorker = ZARN_EXTRACTION_WORKER;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: fetch-release [--unpack DIR] [--allow-yanked] REGISTRY_URL PACKAGE VERSION DESTINATION\n"
    "                     [TRUSTED_KEY...]\n"
    "Lists PACKAGE's releases, then downloads VERSION's source archive to DESTINATION once its\n"
    "signature verifies against one of the trusted Ed25519 public keys (64 hex digits each) and its\n"
    "bytes match the digest that the registry lists. Without a trusted key, an unsigned release is\n"
    "taken. A yanked release is refused unless --allow-yanked is given. The token in\n"
    "QEL_REGISTRY_TOKEN, when set, goes to the registry as a bearer token.\n"
    "With --unpack, the archive is then extracted into the new directory DIR by a separate,\n"
    "confined worker process, and DIR appears only once the whole tree has been checked.\n"
    "Run again, a DESTINATION or DIR that already holds this release is kept as it is; when either\n"
    "holds anything else, nothing is written.\n";

struct Request {
    std::string registry_url;
    std::string package;
    Zarn::Semver::Version version;
    fs::path destination;
    std::vector<std::string> trusted_keys;
    std::optional<fs::path> unpack_into;
    bool allow_yanked = false;
};

std::string version_text(const Zarn::Semver::Version& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.prerelease.empty()) text += "-" + version.prerelease;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

std::optional<Request> read_arguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<fs::path> unpack_into;
    bool allow_yanked = false;
    while (!arguments.empty() && arguments[0].starts_with("--")) {
        if (arguments[0] == "--allow-yanked") {
            allow_yanked = true;
            arguments.erase(arguments.begin());
        } else if (arguments[0] == "--unpack" && arguments.size() >= 2) {
            unpack_into = arguments[1];
            arguments.erase(arguments.begin(), arguments.begin() + 2);
        } else {
            return std::nullopt;
        }
    }
    if (arguments.size() < 4) return std::nullopt;
    const auto version = Zarn::Semver::parse_version(arguments[2], false);
    if (!version) return std::nullopt;
    return Request{.registry_url = arguments[0],
                   .package = arguments[1],
                   .version = *version,
                   .destination = arguments[3],
                   .trusted_keys = std::vector<std::string>(arguments.begin() + 4, arguments.end()),
                   .unpack_into = unpack_into,
                   .allow_yanked = allow_yanked};
}

// The path made absolute and without a trailing separator, so that it has a parent and a name.
Result<fs::path> absolute_target(const fs::path& path) {
    std::error_code error;
    fs::path target = fs::absolute(path, error).lexically_normal();
    if (error) return Zarn::Result::failure(Zarn::Result::fail(fmt::format("cannot resolve '{}'", path.string())));
    if (!target.has_filename()) target = target.parent_path();
    return target;
}

bool exists_unfollowed(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Whether `destination` already holds the release: false when nothing is there; a failure when
// something else is, so that it is refused before anything is downloaded or written.
Result<bool> holds_release(const fs::path& destination, std::string_view sha256) {
    if (!exists_unfollowed(destination)) return false;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(destination, error))) {
        return Zarn::Result::failure(
            Zarn::Result::fail(fmt::format("'{}' exists and is not a file", destination.string())));
    }
    const std::string held = ZARN_TRY(Zarn::Build::Util::sha256_file_hex(destination));
    if (held != sha256) {
        return Zarn::Result::failure(Zarn::Result::fail(fmt::format(
            "'{}' exists and is not this release (sha256:{}); nothing written", destination.string(), held)));
    }
    return true;
}

// Every entry below `root` by its path: its kind and, for a file, whether it is executable and
// the digest of its contents. Links and special files are kinds of their own, never followed.
Result<std::map<std::string, std::string>> describe_tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(root, error), end; !error && walk != end; walk.increment(error)) {
        const fs::file_status status = walk->symlink_status(error);
        if (error) break;
        std::string description = "other";
        if (fs::is_directory(status)) {
            description = "directory";
        } else if (fs::is_regular_file(status)) {
            const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            description = fmt::format("file {} {}", executable ? "executable" : "plain",
                                      ZARN_TRY(Zarn::Build::Util::sha256_file_hex(walk->path())));
        }
        entries.emplace(walk->path().lexically_relative(root).string(), std::move(description));
    }
    if (error)
        return Zarn::Result::failure(
            Zarn::Result::fail(fmt::format("cannot read '{}': {}", root.string(), error.message())));
    return entries;
}

// An archive from a registry is untrusted input: it is decoded in the worker process under memory,
// time and size limits, and the tree it leaves is checked before it is published under its name.
// The tree comes back staged for publication; none when `directory` already holds that very tree.
Result<std::optional<Zarn::Archive::StagedTree>> stage_unpacked(const fs::path& archive, const fs::path& directory) {
    const fs::path target = ZARN_TRY(absolute_target(directory));
    const bool present = exists_unfollowed(target);
    std::error_code error;
    if (present && !fs::is_directory(fs::symlink_status(target, error))) {
        return Zarn::Result::failure(
            Zarn::Result::fail(fmt::format("'{}' exists and is not a directory", directory.string())));
    }
    Zarn::Archive::IsolationOptions options;
    options.worker_executable = kExtractionWorker;
    Zarn::Archive::StagedTree tree =
        ZARN_TRY(Zarn::Archive::extract_staged_isolated(archive, target.parent_path(), options));
    if (!present) return std::optional(std::move(tree));
    if (ZARN_TRY(describe_tree(tree.tree_path())) != ZARN_TRY(describe_tree(target))) {
        return Zarn::Result::failure(Zarn::Result::fail(
            fmt::format("'{}' exists and differs from the release's tree; nothing written", directory.string())));
    }
    fmt::print("{} already holds the release's {} entries\n", directory.string(), tree.entries());
    return std::optional<Zarn::Archive::StagedTree>();
}

// Moves the checked download to its name, never over a file that appeared there meanwhile.
Result<void> place_download(const fs::path& download, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, download.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        return Zarn::Result::failure(Zarn::Result::fail(
            fmt::format("cannot move the download to '{}': {}", destination.string(), std::strerror(errno))));
    }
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
    const std::string version = version_text(chosen->version);
    // A yanked release was withdrawn by its publisher: taken only when asked for by name.
    if (chosen->yanked && !request.allow_yanked) {
        return Zarn::Result::failure(Zarn::Result::fail(
            fmt::format("{} {} is yanked; --allow-yanked fetches it all the same", request.package, version)));
    }

    // The signature covers the name, version and digest, and the download is checked against that
    // digest: verifying first means no byte of an untrusted release is ever written.
    const Provenance::PackageSignature signature{.sha256 = chosen->sha256,
                                                 .signature = chosen->signature.value_or(""),
                                                 .public_key = chosen->public_key.value_or("")};
    const Provenance::TrustDecision decision = ZARN_TRY(
        Provenance::verify_trusted_package_signature(request.package, version, signature, request.trusted_keys));
    fmt::print("signature: {}\n", Provenance::trust_decision_name(decision));
    const bool accepted = decision == Provenance::TrustDecision::Verified ||
                          (decision == Provenance::TrustDecision::Unsigned && request.trusted_keys.empty());
    if (!accepted) return Zarn::Result::failure(Zarn::Result::fail("release not signed by a trusted key"));

    // What an earlier run left is kept when it is this release; anything else refuses the run before
    // a byte is written. A new download waits beside its destination until the tree has been checked.
    const fs::path destination = ZARN_TRY(absolute_target(request.destination));
    const bool archive_held = ZARN_TRY(holds_release(request.destination, chosen->sha256));
    std::optional<Zarn::FileSystem::TempDir> download_dir;
    fs::path archive = destination;
    if (!archive_held) {
        std::error_code error;
        fs::create_directories(destination.parent_path(), error);
        download_dir =
            ZARN_TRY(Zarn::FileSystem::TempDir::create_unique_dir(destination.parent_path(), ".fetch-release_"));
        archive = *download_dir / "archive";
        ZARN_TRY(Package::download_release_archive(request.registry_url, request.package, version, chosen->sha256,
                                                   archive, auth));
    }
    std::optional<Zarn::Archive::StagedTree> tree;
    if (request.unpack_into) tree = ZARN_TRY(stage_unpacked(archive, *request.unpack_into));

    if (archive_held) {
        fmt::print("{} already holds the release, its digest checked\n", request.destination.string());
    } else {
        ZARN_TRY(place_download(archive, destination));
        fmt::print("downloaded {} with its digest checked\n", request.destination.string());
    }
    if (tree) {
        const fs::path target = ZARN_TRY(absolute_target(*request.unpack_into));
        const Zarn::Archive::PublishResult published = ZARN_TRY(tree->publish(target.filename().string()));
        fmt::print("unpacked {} entries ({} bytes) into {} in an isolated worker\n", published.entries, published.bytes,
                   request.unpack_into->string());
    }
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
