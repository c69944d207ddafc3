// The directories of the data directory: created private, and only ever real directories.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {
class RegistryService;
}  // namespace Zarn::Build::Registry

namespace Zarn::Build::Registry::Detail {

// Makes `directory` exist as a real directory: created with `mode` when missing (its missing parents
// with the process's default modes), and refused when what stands there is a symbolic link or no
// directory, which is never followed. Each failure names the path and, where a call failed, its errno.
[[nodiscard]] Result::Result<void> make_real_directory(const std::filesystem::path& directory, mode_t mode);

// Creates cas/blobs, action-cache/blobs and action-cache/actions under the data directory, mode 0700
// (the document beside them holds password and token digests). All three are attempted; the first
// failure is returned under "RegistryService::open: cannot create data directories".
[[nodiscard]] Result::Result<void> create_data_directories(const RegistryService& service);

// Refuses a data directory where a directory that the registry makes is something else: "tmp", and
// each shard (a two-digit name) of the three fanned-out stores, must be a real directory when present.
// Reads only; a store that cannot be listed is refused too, as the registry could not use it.
[[nodiscard]] Result::Result<void> check_data_directory_layout(const RegistryService& service);

}  // namespace Zarn::Build::Registry::Detail
