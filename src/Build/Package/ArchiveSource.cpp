// The archive branch of dependency source materialisation: fetched or copied once into downloads/,
// checked against its SHA-256, extracted to archives/<sha256> and only then marked, all under a
// per-digest lock.
#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "Build/Package/CurlRun.hpp"
#include "Build/Package/FetchError.hpp"
#include "Build/Package/FetchProgram.hpp"
#include "Build/Package/SourceKinds.hpp"
#include "Zarn/Build/Package/ArchiveExtract.hpp"
#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

namespace fs = std::filesystem;
using System::SystemErrorCode;

constexpr std::int64_t kCurlTimeoutMs = 120000;
constexpr std::string_view kFileScheme = "file://";

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The local file a location names: the text after "file://" verbatim (no percent decoding), or an
// existing regular file (relative to the working directory).
std::optional<fs::path> local_archive(const std::string& location) {
    if (location.starts_with(kFileScheme)) {
        return fs::path(location.substr(kFileScheme.size()));
    }
    if (regular_file_at(location)) return fs::path(location);
    return std::nullopt;
}

// curl's arguments: "-q" first, so no user configuration file changes what the run does, then the
// fixed download options. Credentials of the location go to a private configuration file instead
// of the command line, and the URL is passed without them. "--path-as-is" stays off: the location
// is a URL the user declared, whose "." and ".." segments mean what RFC 3986 says.
std::vector<std::string> curl_download_args(const fs::path& part, const std::string& url,
                                            const std::vector<std::string>& credential_args) {
    std::vector<std::string> args{"-q",      "--fail",      "--silent", "--show-error", "--location",
                                  "--proto", "=https,http", "--output", part.string()};
    args.insert(args.end(), credential_args.begin(), credential_args.end());
    args.emplace_back("--");
    args.push_back(url);
    return args;
}

// Downloads the location to `download` through a ".part" sibling that never outlives a failure.
Result::Result<void> download_archive(const DependencyRecord& dependency, const fs::path& download) {
    const auto curl = Platform::resolve_executable("curl");
    if (!curl) {
        return Result::failure(make_fetch_error(
            SystemErrorCode::NotFound, "cannot fetch remote archive: neither curl nor Zarn::Net is available"));
    }
    auto fail = [&](std::string_view detail) {
        return Result::failure(make_fetch_error(
            SystemErrorCode::IoError, fmt::format("failed fetching archive '{}': {}", dependency.location, detail)));
    };

    const UrlWithoutCredentials url = split_url_credentials(dependency.location);
    // The credentials file lives in a private 0700 directory that goes away with this call.
    std::optional<FileSystem::TempDir> private_dir;
    std::vector<std::string> credential_args;
    if (!url.userinfo.empty()) {
        auto made = FileSystem::TempDir::create_unique_dir(fs::temp_directory_path(), "zarn_curl_");
        if (!made) return fail(made.error().message);
        private_dir.emplace(std::move(*made));
        auto written = write_curl_credentials(private_dir->path() / "credentials", url.userinfo);
        if (!written) return fail(written.error().message);
        credential_args = std::move(*written);
    }

    fs::path part = download;
    part += ".part";
    FetchProgramRun run;
    run.executable = *curl;
    run.args = curl_download_args(part, url.url, credential_args);
    run.timeout_ms = kCurlTimeoutMs;
    const FetchProgramOutcome outcome = run_fetch_program(run);
    std::error_code ignored;
    if (!outcome.succeeded) {
        fs::remove(part, ignored);
        return fail(outcome.failure_detail);
    }
    // A failed rename shows up as the digest check's read error.
    fs::rename(part, download, ignored);
    return {};
}

// Puts the archive at `download`: a copy of a local file, or a download unless offline.
Result::Result<void> obtain_archive(const DependencyRecord& dependency, const FetchOptions& options,
                                    const fs::path& download) {
    Log::log(Log::Level::Info, "Fetch", "Fetching archive dependency '{}' from {}...", dependency.name,
             redact_secrets(dependency.location));
    if (const auto local = local_archive(dependency.location)) {
        ZARN_TRY(Platform::copy_isolated(*local, download));
        return {};
    }
    if (options.offline) {
        return Result::failure(make_fetch_error(SystemErrorCode::NotFound,
                                                fmt::format("offline mode: archive '{}' (sha256={}) is not cached",
                                                            dependency.location, dependency.sha256)));
    }
    return download_archive(dependency, download);
}

}  // namespace

Result::Result<MaterializedSource> materialize_archive_source(const DependencyRecord& dependency,
                                                              const FetchOptions& options, const fs::path& cache_root) {
    const std::string& sha256 = dependency.sha256;
    if (!Encoding::Hex::all_digits(sha256, 64)) {
        return Result::failure(
            make_fetch_error(SystemErrorCode::InvalidArgument, "archive sha256 must contain 64 hexadecimal digits"));
    }
    const fs::path archive_dir = cache_root / "archives" / sha256;
    const fs::path marker = archive_dir / ".qel_verified";
    const auto lock = ZARN_TRY(
        Platform::FileLock::acquire(cache_root / "locks" / (sha256 + ".lock"), Platform::LockMode::Exclusive, false));
    if (regular_file_at(marker)) return MaterializedSource{dependency.name, archive_dir, sha256, true};

    const fs::path download = cache_root / "downloads" / (sha256 + ".tar");
    std::error_code ignored;
    fs::create_directories(download.parent_path(), ignored);
    // A download an earlier run completed is checked again, not fetched again.
    if (!regular_file_at(download)) ZARN_TRY(obtain_archive(dependency, options, download));

    const std::string actual = ZARN_TRY(Util::sha256_file_hex(download));
    if (actual != sha256) {
        fs::remove(download, ignored);
        return Result::failure(make_fetch_error(SystemErrorCode::InvalidArgument,
                                                fmt::format("SHA-256 mismatch for archive '{}': expected {}, got {}",
                                                            dependency.location, sha256, actual)));
    }
    ZARN_TRY(extract_safe_tar(download, archive_dir, options.limits));
    // Without the marker the next call extracts again, so a failed write costs time, not trust.
    (void)Platform::atomic_write_file(marker, sha256 + "\n", true, 0644);
    return MaterializedSource{dependency.name, archive_dir, sha256, false};
}

}  // namespace Zarn::Build::Package::Detail
