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

// Refuses, reading only, a data directory in which a start would have to stop after making
// something, so that a refused start leaves it as it found it. Under "RegistryService::open: cannot
// create data directories": a data directory that is no directory, and a directory on the way to
// cas/blobs, action-cache/blobs or action-cache/actions that is a link or no directory, or that is
// missing where this process may not make it. Under "RegistryService::open: cannot use data
// directory '<path>'": a "tmp", or a shard (a two-digit name) of the three stores, that is no real
// directory, and a store that cannot be listed. A data directory that does not exist passes.
[[nodiscard]] Result::Result<void> check_data_directory(const RegistryService& service);

// Makes the data directory itself when missing, mode 0700 (the document in it holds password and token
// digests); an existing one may be reached through a link. A failure comes under "RegistryService::open:
// cannot create data directories".
[[nodiscard]] Result::Result<void> make_data_directory(const RegistryService& service);

// Creates cas/blobs, action-cache/blobs and action-cache/actions under the data directory, mode 0700.
// All three are attempted; the first failure is returned under "RegistryService::open: cannot create
// data directories".
[[nodiscard]] Result::Result<void> create_data_directories(const RegistryService& service);

}  // namespace Zarn::Build::Registry::Detail
