// The directories of the data directory: created private, and only ever real directories.
#pragma once

#include <filesystem>
#include <vector>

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
// directory '<path>'": a data directory that cannot be inspected, listed or entered, a directory on
// the way to a store that cannot be inspected, a "tmp", its "bodies", or a shard (a two-digit name) of the three
// stores, that is no real directory, and a store that cannot be listed. A data directory that does
// not exist passes.
[[nodiscard]] Result::Result<void> check_data_directory(const RegistryService& service);

// Makes the data directory itself when missing, mode 0700 (the document in it holds password and token
// digests); an existing one may be reached through a link. True when this call made it. A failure comes
// under "RegistryService::open: cannot create data directories".
[[nodiscard]] Result::Result<bool> make_data_directory(const RegistryService& service);

// The directory whose file system holds the data directory as a start finds it: the data directory, or
// its nearest ancestor that exists when it does not exist yet ("." for a relative path).
[[nodiscard]] std::filesystem::path nearest_existing_directory(const std::filesystem::path& data_dir);

// What a start makes in the data directory, taken back unless the start succeeds. Noted once the start
// holds the directory's lock, so that it never touches what another process made: when the start made
// the data directory, that directory with the missing parents it made below `found` (the nearest
// directory that existed); else those of the entries a start makes (the metadata document,
// "registry.lock", "audit.jsonl", "cas", "action-cache") that were absent. Removal is best effort.
class StartFootprint {
  public:
    StartFootprint(const RegistryService& service, bool made_data_directory, const std::filesystem::path& found);
    ~StartFootprint();
    StartFootprint(const StartFootprint&) = delete;
    StartFootprint& operator=(const StartFootprint&) = delete;
    // The start succeeded: what it made stays.
    void keep() noexcept { kept_ = true; }

  private:
    // The topmost directory the start made, empty when it made none.
    std::filesystem::path made_;
    std::vector<std::filesystem::path> absent_;
    bool kept_ = false;
};

// Where the HTTP server keeps request bodies while they arrive: "tmp/bodies", beside the upload
// staging directories, on the file system of the stores.
[[nodiscard]] std::filesystem::path body_spool_directory(const std::filesystem::path& data_dir);

// Makes "tmp" and its "bodies" when missing, mode 0700, refusing a link or a non-directory there.
[[nodiscard]] Result::Result<void> make_body_spool_directory(const std::filesystem::path& data_dir);

// Creates cas/blobs, action-cache/blobs and action-cache/actions under the data directory, mode 0700.
// All three are attempted; the first failure is returned under "RegistryService::open: cannot create
// data directories".
[[nodiscard]] Result::Result<void> create_data_directories(const RegistryService& service);

}  // namespace Zarn::Build::Registry::Detail
