// The branches of dependency source materialisation other than git, each given the dependency and the
// absolute, normal cache root.
#pragma once

#include <filesystem>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// A local directory used where it lies, identified by a content snapshot taken without storing it.
[[nodiscard]] Result::Result<MaterializedSource> materialize_local_source(const DependencyRecord& dependency,
                                                                          const FetchOptions& options,
                                                                          const std::filesystem::path& cache_root);

// An archive fetched or copied once, checked against its SHA-256 and extracted under a lock.
[[nodiscard]] Result::Result<MaterializedSource> materialize_archive_source(const DependencyRecord& dependency,
                                                                            const FetchOptions& options,
                                                                            const std::filesystem::path& cache_root);

}  // namespace Zarn::Build::Package::Detail
