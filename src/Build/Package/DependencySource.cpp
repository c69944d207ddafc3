// The entry of dependency source materialisation and its local-path branch.
#include "Zarn/Build/Package/DependencySource.hpp"

#include <fmt/format.h>

#include <system_error>

#include "FetchError.hpp"
#include "GitSource.hpp"
#include "SourceKinds.hpp"
#include "Zarn/Build/Snapshot/Snapshot.hpp"

namespace Zarn::Build::Package {
namespace {

using System::SystemErrorCode;

// Makes the path absolute against the current directory, then folds "." and ".." by text alone, so
// it need not exist and symbolic links stay unresolved: "cache/../c" run from /w becomes /w/c.
// When the absolute form cannot be had, the call yields an empty path and the path as given is
// used.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

}  // namespace

namespace Detail {

// Shared with the "ZarnLibrary" override of the git branch. Relative text counts from the project
// root, not the working directory: "../lib" under /w/app gives /w/lib. Symbolic links are resolved
// in the result.
std::optional<std::filesystem::path> existing_directory(const std::filesystem::path& project_root,
                                                        std::string_view text) {
    std::filesystem::path path(text);
    if (!path.has_root_directory()) path = project_root / path;
    std::error_code error;
    auto directory = std::filesystem::weakly_canonical(path, error);
    // weakly_canonical accepts a path whose tail is missing, so the directory test is what turns
    // away absent paths and plain files.
    if (error || !std::filesystem::is_directory(directory, error)) return std::nullopt;
    return directory;
}

// The result's root is the live directory itself, not a copy in the cache. The snapshot only
// supplies an identity, which stands where the git branch puts its revision.
Result::Result<MaterializedSource> materialize_local_source(const DependencyRecord& dependency,
                                                            const FetchOptions& options,
                                                            const std::filesystem::path& cache_root) {
    const auto directory = existing_directory(options.project_root, dependency.location);
    if (!directory) {
        return Result::failure(make_fetch_error(
            SystemErrorCode::NotFound,
            fmt::format("local path dependency '{}' at '{}' does not exist", dependency.name, dependency.location)));
    }

    Snapshot::SnapshotOptions snapshot_options;
    snapshot_options.project_root = *directory;
    snapshot_options.store_root = cache_root / "path-snapshots";
    // Build outputs, tool state and secrets do not make a different source.
    snapshot_options.excluded_names = {
        ".git", ".qel", "build", ".serena", ".cache", ".env", "keys", "WG.conf", "compile_commands.json"};
    snapshot_options.reproducibility_epoch = 0;
    snapshot_options.max_attempts = 5;
    snapshot_options.materialize = false;
    auto snapshot = ZARN_TRY(Snapshot::capture_snapshot(snapshot_options, {}, {*directory}, {}));
    return MaterializedSource{dependency.name, *directory, std::move(snapshot.snapshot_id), true};
}

}  // namespace Detail

Result::Result<MaterializedSource> materialize_dependency_source(const DependencyRecord& dependency,
                                                                 const FetchOptions& options) {
    // Fixed once, before any branch runs: git children work inside the stage directory, where a
    // relative cache path would mean another place.
    const auto cache_root = normal_absolute(options.cache_root);
    std::error_code ignored;  // a cache root that cannot be made shows up where it is written
    std::filesystem::create_directories(cache_root, ignored);

    switch (dependency.kind) {
        case DependencySourceKind::path: return Detail::materialize_local_source(dependency, options, cache_root);
        case DependencySourceKind::archive: return Detail::materialize_archive_source(dependency, options, cache_root);
        case DependencySourceKind::git: return Detail::materialize_git_source(dependency, options, cache_root);
        // A kind added to the enumeration later lands here and fails at run time; because of this
        // default, compilers usually give no warning about the missing case.
        default:
            return Result::failure(Detail::make_fetch_error(
                System::SystemErrorCode::InvalidArgument,
                fmt::format("dependency '{}' requires package/registry resolution before source fetch",
                            dependency.name)));
    }
}

}  // namespace Zarn::Build::Package
