// The git branch of dependency source materialisation: a commit cloned once into the cache, checked
// out, verified and published under a per-revision lock (or the local "ZarnLibrary" override).
#pragma once

#include <chrono>
#include <filesystem>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// `cache_root` is already absolute and normal; `dependency.kind` is git.
[[nodiscard]] Result::Result<MaterializedSource> materialize_git_source(const DependencyRecord& dependency,
                                                                       const FetchOptions& options,
                                                                       const std::filesystem::path& cache_root);

// How long each git run may take: 180 s. Tests shorten it for the life of one of these.
class ScopedGitTimeoutForTesting {
public:
    explicit ScopedGitTimeoutForTesting(std::chrono::milliseconds timeout);
    ~ScopedGitTimeoutForTesting();
    ScopedGitTimeoutForTesting(const ScopedGitTimeoutForTesting&) = delete;
    ScopedGitTimeoutForTesting& operator=(const ScopedGitTimeoutForTesting&) = delete;

private:
    std::chrono::milliseconds previous_;
};

}  // namespace Zarn::Build::Package::Detail
