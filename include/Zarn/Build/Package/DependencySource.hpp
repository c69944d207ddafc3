// Materialising a declared dependency's source tree: a local path where it lies, an archive or a git
// commit in a dependency cache shared by every project and process that use the same cache root.
//
//   FetchOptions options{.cache_root = ".qel/deps", .project_root = root};
//   auto source = ZARN_TRY(materialize_dependency_source(dependency, options));
//   build_from(source.root);
//
// Cache layout under the absolute, normalised cache root (an on-disk format):
//   locks/<sha256>.lock, locks/git_<revision>.lock    lock files, never deleted
//   downloads/<sha256>.tar (+ ".part" while loading)  archives as fetched, kept after extraction
//   archives/<sha256>/ with .qel_verified             extracted archives
//   git/<key>/ with .qel_verified_rev, git/<key>.stage git checkouts and their staging
//   path-snapshots/                                   snapshot store of local paths
// Entries from the network are built under an exclusive lock, staged, verified and only then marked;
// only the marker makes an entry trusted.
#pragma once

#include <filesystem>
#include <string>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/ArchiveExtract.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// What an extracted dependency archive may hold unless the caller says otherwise: 10,000 entries,
// 512 MiB in one file, 2 GiB in all.
inline constexpr ArchiveLimits kDefaultFetchLimits{10000, 536870912, 2147483648};

struct FetchOptions {
    std::filesystem::path cache_root;    // made absolute against the working directory, then normalised
    std::filesystem::path project_root;  // base of relative local paths, used as given
    bool offline = false;                // no download or clone from a remote location
    ArchiveLimits limits = kDefaultFetchLimits;
};

struct MaterializedSource {
    std::string name;
    std::filesystem::path root;  // the directory holding the dependency's source tree
    std::string revision;        // snapshot id, archive sha256, or commit ("-local" for the override)
    bool reused = false;         // true when the source was already in place
};

// Makes the source of a dependency of kind path, archive or git available; any other kind is
// InvalidArgument "dependency '<name>' requires package/registry resolution before source fetch".
// Errors are system-domain, at most 1024 bytes, with URL user information and bearer tokens redacted.
[[nodiscard]] Result::Result<MaterializedSource> materialize_dependency_source(const DependencyRecord& dependency,
                                                                               const FetchOptions& options);

}  // namespace Zarn::Build::Package
