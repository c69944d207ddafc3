// Staging of uploads inside the data directory and their durable placement in the release blob store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "Registry/BodySpool.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Registry::Detail {

// The directory below the data directory that holds the private staging directories of uploads, so
// that they live on the file system of the blob store and never in a shared temporary directory.
[[nodiscard]] std::filesystem::path upload_staging_root(const std::filesystem::path& data_dir);

// The prefixes of the staging directories of both upload kinds (source releases, binary variants).
inline constexpr std::array<std::string_view, 2> kUploadStagingPrefixes{"qel_reg_probe_", "qel_reg_binary_"};

// A new private directory "<prefix><16 hex digits>" (mode 0700) below upload_staging_root, which is
// created when missing; removed with its contents when the handle goes. Staging directories of both
// upload kinds that a killed process left behind there are removed first.
[[nodiscard]] Result::Result<FileSystem::TempDir> create_upload_staging(const std::filesystem::path& data_dir,
                                                                        std::string_view prefix);

// Removes every staging directory below upload_staging_root: only a running upload has one, so with the
// data directory held, any that exists was left by a process that died mid-upload. Only directories
// named "<one of the prefixes><16 hex digits>" go; best effort, the removed ones are returned.
std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& data_dir);
// The same below the data directory open as `data_dir_fd`, wherever `data_dir` leads meanwhile.
std::vector<std::filesystem::path> remove_stale_staging(int data_dir_fd, const std::filesystem::path& data_dir);

// Makes `blob` hold the bytes of `staged` (whose size and lowercase hex SHA-256 the caller computed)
// with mode 0444, durably: the blob file, its shard directory and the blobs directory are synced
// before this returns, also when the blob already stood (left by an attempt that crashed or failed),
// so metadata saved afterwards never names a blob that a crash could lose. The staged file itself becomes the
// blob by one rename (so it is gone from the staging area), or is copied when the staging area is
// on another file system. An existing blob with the same size and digest is kept; another file there
// (another size or content, unreadable, a link) is replaced.
[[nodiscard]] Result::Result<void> store_blob_durably(const std::filesystem::path& staged,
                                                      const std::filesystem::path& blob, std::uint64_t size,
                                                      std::string_view digest);

// The same for an upload still in its spool file, whose complete bytes hash to `digest`: that file
// becomes the blob, linked into the store (see place_spooled_file), so the upload is on disk once.
[[nodiscard]] Result::Result<void> store_spooled_blob_durably(const SpooledBody& body,
                                                              const std::filesystem::path& blob,
                                                              std::string_view digest);

}  // namespace Zarn::Build::Registry::Detail
