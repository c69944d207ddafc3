// The git branch of dependency source materialisation: the local "ZarnLibrary" override, or a commit
// cloned into a stage directory, checked out, verified and published under a per-revision lock.
#include "GitSource.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "CurlRun.hpp"
#include "FetchError.hpp"
#include "FetchProgram.hpp"
#include "SourceKinds.hpp"
#include "Zarn/Build/Package/Redact.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

namespace fs = std::filesystem;
using System::SystemErrorCode;

constexpr std::chrono::milliseconds kGitRunTimeout{180000};

// What `git rev-parse --local-env-vars` lists: the variables through which an inherited
// environment would point every git child at another repository, object store, index or
// configuration. None of them may reach a clone into the cache.
const std::vector<std::string>& repository_variables() {
    static const std::vector<std::string> names{"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                "GIT_CONFIG",
                                                "GIT_CONFIG_PARAMETERS",
                                                "GIT_CONFIG_COUNT",
                                                "GIT_OBJECT_DIRECTORY",
                                                "GIT_DIR",
                                                "GIT_WORK_TREE",
                                                "GIT_IMPLICIT_WORK_TREE",
                                                "GIT_GRAFT_FILE",
                                                "GIT_INDEX_FILE",
                                                "GIT_NO_REPLACE_OBJECTS",
                                                "GIT_REPLACE_REF_BASE",
                                                "GIT_PREFIX",
                                                "GIT_INTERNAL_SUPER_PREFIX",
                                                "GIT_SHALLOW_FILE",
                                                "GIT_COMMON_DIR"};
    return names;
}

// Where one pinned commit lives in the cache.
struct CheckoutPaths {
    fs::path directory;  // git/<key>, the result's root
    fs::path stage;      // git/<key>.stage while it is built
    fs::path marker;     // <directory>/.qel_verified_rev
    fs::path lock;       // locks/git_<revision>.lock, shared by every name pinning the commit
};

// The name with every byte outside [A-Za-z0-9_-] replaced by '_', then '_' and the revision.
std::string checkout_key(std::string_view name, std::string_view revision) {
    std::string key;
    key.reserve(name.size() + 1 + revision.size());
    for (const char c : name) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        key += kept ? c : '_';
    }
    key.append("_").append(revision);
    return key;
}

CheckoutPaths checkout_paths(const fs::path& cache_root, const DependencyRecord& dependency) {
    const std::string key = checkout_key(dependency.name, dependency.revision);
    const fs::path directory = cache_root / "git" / key;
    return {directory, cache_root / "git" / (key + ".stage"), directory / ".qel_verified_rev",
            cache_root / "locks" / ("git_" + dependency.revision + ".lock")};
}

std::string_view short_revision(std::string_view revision) { return revision.substr(0, 12); }

bool is_regular_entry(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// A file:// URL, an absolute path, or an existing directory (relative to the working directory):
// a clone that needs no network, so it may run offline.
bool is_local_location(const std::string& location) {
    if (location.starts_with("file://")) return true;
    if (location.starts_with("/")) return true;
    std::error_code error;
    return fs::is_directory(location, error);
}

// "ZarnLibrary" served from the directory QEL_ZARN_SOURCE_DIR names, when it names one.
std::optional<MaterializedSource> local_override(const DependencyRecord& dependency, const FetchOptions& options) {
    if (dependency.name != "ZarnLibrary") return std::nullopt;
    const char* value = std::getenv("QEL_ZARN_SOURCE_DIR");
    if (value == nullptr || *value == '\0') return std::nullopt;
    const auto directory = existing_directory(options.project_root, value);
    if (!directory) return std::nullopt;
    Log::log(Log::Level::Info, "Fetch", "Using QEL_ZARN_SOURCE_DIR override for 'ZarnLibrary': {}",
             directory->string());
    return MaterializedSource{dependency.name, *directory, dependency.revision + "-local", true};
}

// The stage directory of one fetch: leftovers of an interrupted run are removed on entry, and
// whatever was not published is removed again on every way out.
class StageDirectory {
  public:
    explicit StageDirectory(fs::path path) : path_(std::move(path)) { remove(); }
    ~StageDirectory() { remove(); }
    StageDirectory(const StageDirectory&) = delete;
    StageDirectory& operator=(const StageDirectory&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    void remove() const {
        std::error_code ignored;  // a stage that cannot be removed makes the next clone fail and say why
        fs::remove_all(path_, ignored);
    }

    fs::path path_;
};

// The git program bound to one dependency, for its error messages.
struct Git {
    fs::path executable;
    const std::string& location;
};

// A git run that did not succeed, or could not be prepared.
Result::Error git_failure(const Git& git, std::string_view detail) {
    return make_fetch_error(SystemErrorCode::IoError, fmt::format("git failed for '{}': {}", git.location, detail));
}

// Runs git once to its end: no prompt for credentials, and none of the inherited variables that
// would select another repository. Yields the captured standard output.
Result::Result<std::string> run_git(const Git& git, std::vector<std::string> args,
                                    std::optional<fs::path> working_directory = std::nullopt) {
    FetchProgramRun run;
    run.executable = git.executable;
    run.args = std::move(args);
    run.working_directory = std::move(working_directory);
    run.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
    run.env_unset = repository_variables();
    run.timeout_ms = kGitRunTimeout.count();
    FetchProgramOutcome outcome = run_fetch_program(run);
    if (!outcome.succeeded) return Result::failure(git_failure(git, outcome.failure_detail));
    return std::move(outcome.stdout_text);
}

// `text` as one single-quoted word of the shell.
std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Writes the credentials of `userinfo` in git's credential format to `file` (mode 0600) and returns
// the configuration arguments that make git read them from there: the inherited helpers reset
// first, so that no helper is asked to store them, then one that only answers "get" from the file.
Result::Result<std::vector<std::string>> git_credential_args(const fs::path& file, std::string_view userinfo) {
    const UrlCredentials credentials = decode_url_credentials(userinfo);
    std::string content = "username=" + credentials.user + "\n";
    if (credentials.password) content += "password=" + *credentials.password + "\n";
    ZARN_TRY(Platform::atomic_write_file(file, content, false, 0600));
    const std::string helper = "!f() { if test \"$1\" = get; then cat " + shell_quoted(file.string()) + "; fi; }; f";
    return std::vector<std::string>{"-c", "credential.helper=", "-c", "credential.helper=" + helper};
}

// Whether git asks credential helpers for this location's user information: over http and https
// only. Every other transport (ssh above all: "ssh://git@host/org/repo.git") takes the user from the
// location itself.
bool uses_credential_helpers(std::string_view location) {
    const std::size_t scheme_end = location.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = Str::to_lower_ascii(location.substr(0, scheme_end));
    return scheme == "http" || scheme == "https";
}

// Clones the location into the stage without checking anything out. User information in an http or
// https URL goes to git through a private credential file, never through its arguments, and the
// clone's remote.origin.url is the URL without it; any other location reaches git verbatim.
Result::Result<void> clone_into(const Git& git, const fs::path& stage) {
    const UrlWithoutCredentials url = uses_credential_helpers(git.location) ? split_url_credentials(git.location)
                                                                            : UrlWithoutCredentials{git.location, {}};
    if (url.userinfo.empty()) {
        ZARN_TRY(run_git(git, {"clone", "--no-checkout", "--", git.location, stage.string()}));
        return {};
    }
    auto private_dir = FileSystem::TempDir::create_unique_dir(fs::temp_directory_path(), "zarn_git_");
    if (!private_dir) return Result::failure(git_failure(git, private_dir.error().message));
    auto args = git_credential_args(*private_dir / "credentials", url.userinfo);
    if (!args) return Result::failure(git_failure(git, args.error().message));
    args->insert(args->end(), {"clone", "--no-checkout", "--", url.url, stage.string()});
    ZARN_TRY(run_git(git, std::move(*args)));
    return {};
}

// Builds the checkout in the stage: clone, detach at the revision, and make sure HEAD is exactly it.
Result::Result<void> build_checkout(const Git& git, const DependencyRecord& dependency, const fs::path& stage) {
    ZARN_TRY(clone_into(git, stage));
    ZARN_TRY(run_git(git, {"checkout", "--detach", dependency.revision}, stage));
    const auto head = run_git(git, {"rev-parse", "HEAD"}, stage);
    if (!head || Str::trim_ascii_end(*head) != dependency.revision) {
        return Result::failure(make_fetch_error(
            SystemErrorCode::InvalidArgument,
            fmt::format("git checkout HEAD mismatch for '{}': expected {}", dependency.name, dependency.revision)));
    }
    return {};
}

Result::Result<MaterializedSource> fetch_checkout(const DependencyRecord& dependency, const FetchOptions& options,
                                                  const fs::path& cache_root, const CheckoutPaths& paths) {
    Log::log(Log::Level::Info, "Fetch", "Fetching git dependency '{}' from {} @ {}...", dependency.name,
             redact_secrets(dependency.location), short_revision(dependency.revision));
    if (options.offline && !is_local_location(dependency.location)) {
        return Result::failure(make_fetch_error(
            SystemErrorCode::NotFound, fmt::format("offline mode: git dependency '{}' ({}@{}) is not cached",
                                                   dependency.name, dependency.location, dependency.revision)));
    }
    auto executable = Platform::resolve_executable("git");
    if (!executable) return Result::failure(make_fetch_error(SystemErrorCode::NotFound, "'git' not found in PATH"));

    const StageDirectory stage(paths.stage);
    std::error_code ignored;  // a missing "git" directory makes the clone fail and say why
    fs::create_directories(cache_root / "git", ignored);
    ZARN_TRY(build_checkout(Git{std::move(*executable), dependency.location}, dependency, stage.path()));

    // Without its marker the checkout is published all the same; the next call fetches it again.
    (void)Platform::atomic_write_file(stage.path() / ".qel_verified_rev", dependency.revision + "\n", true, 0644);
    fs::remove_all(paths.directory, ignored);
    std::error_code renamed;
    fs::rename(stage.path(), paths.directory, renamed);
    if (renamed) return Result::failure(make_fetch_error(SystemErrorCode::IoError, "failed publishing git checkout"));
    return MaterializedSource{dependency.name, paths.directory, dependency.revision, false};
}

}  // namespace

Result::Result<MaterializedSource> materialize_git_source(const DependencyRecord& dependency,
                                                          const FetchOptions& options, const fs::path& cache_root) {
    if (auto overridden = local_override(dependency, options)) return std::move(*overridden);
    if (!Encoding::Hex::all_digits(dependency.revision, 40)) {
        return Result::failure(make_fetch_error(SystemErrorCode::InvalidArgument,
                                                "Commit must contain an exact 40-digit hexadecimal Git SHA"));
    }
    const CheckoutPaths paths = checkout_paths(cache_root, dependency);
    const auto lock = ZARN_TRY(Platform::FileLock::acquire(paths.lock, Platform::LockMode::Exclusive, false));
    if (is_regular_entry(paths.marker)) {
        Log::log(Log::Level::Info, "Fetch", "Using cached git dependency '{}' @ {}", dependency.name,
                 short_revision(dependency.revision));
        return MaterializedSource{dependency.name, paths.directory, dependency.revision, true};
    }
    return fetch_checkout(dependency, options, cache_root, paths);
}

}  // namespace Zarn::Build::Package::Detail
