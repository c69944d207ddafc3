// The branches of dependency source materialisation other than git, each given the dependency and the
// absolute, normal cache root.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package::Detail {

// The directory that `text` names, canonical (links of its existing part resolved), a relative text
// taken against `project_root`; nothing when it cannot be resolved or is no existing directory.
[[nodiscard]] std::optional<std::filesystem::path> existing_directory(const std::filesystem::path& project_root,
                                                                      std::string_view text);

// A local directory used where it lies, identified by a content snapshot taken without storing it.
[[nodiscard]] Result::Result<MaterializedSource> materialize_local_source(const DependencyRecord& dependency,
                                                                          const FetchOptions& options,
                                                                          const std::filesystem::path& cache_root);

// An archive fetched or copied once, checked against its SHA-256 and extracted under a lock.
[[nodiscard]] Result::Result<MaterializedSource> materialize_archive_source(const DependencyRecord& dependency,
                                                                            const FetchOptions& options,
                                                                            const std::filesystem::path& cache_root);

}  // namespace Zarn::Build::Package::Detail
