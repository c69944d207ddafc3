// The git branch of dependency source materialisation: a commit cloned once into the cache, checked
// out, verified and published under a per-revision lock (or the local "ZarnLibrary" override).
#pragma once

#include <filesystem>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// `cache_root` is already absolute and normal; `dependency.kind` is git.
[[nodiscard]] Result::Result<MaterializedSource> materialize_git_source(const DependencyRecord& dependency,
                                                                        const FetchOptions& options,
                                                                        const std::filesystem::path& cache_root);

}  // namespace Zarn::Build::Package::Detail
