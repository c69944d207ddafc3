// Staging of uploads inside the data directory and their durable placement in the release blob store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Registry::Detail {

// The directory below the data directory that holds the private staging directories of uploads, so
// that they live on the file system of the blob store and never in a shared temporary directory.
[[nodiscard]] std::filesystem::path upload_staging_root(const std::filesystem::path& data_dir);

// A new private directory "<prefix><16 hex digits>" (mode 0700) below upload_staging_root, which is
// created when missing; removed with its contents when the handle goes. Staging directories of both
// upload kinds that a killed process left behind there are removed first.
[[nodiscard]] Result::Result<FileSystem::TempDir> create_upload_staging(const std::filesystem::path& data_dir,
                                                                        std::string_view prefix);

// Makes `blob` hold the bytes of `staged` (whose size and lowercase hex SHA-256 the caller computed)
// with mode 0444, durably: the file and its directories are synced before this returns, so metadata
// saved afterwards never names a blob that a crash could lose. The staged file itself becomes the
// blob by one rename (so it is gone from the staging area), or is copied when the staging area is
// on another file system. An existing blob with the same size and digest is kept; another file there
// (another size or content, unreadable, a link) is replaced.
[[nodiscard]] Result::Result<void> store_blob_durably(const std::filesystem::path& staged,
                                                      const std::filesystem::path& blob, std::uint64_t size,
                                                      std::string_view digest);

}  // namespace Zarn::Build::Registry::Detail
