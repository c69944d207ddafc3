// The snapshot manifest: one line of compact JSON naming the files and digests behind a snapshot id.
#pragma once

#include <filesystem>

#include "Zarn/Build/Snapshot/Records.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Snapshot {

// Writes store_root/"manifests"/<id>.json durably with mode 0644, replacing an earlier one, and returns
// its path. A text of the snapshot that is not valid UTF-8 fails with InvalidArgument ("... JSON string
// contains invalid UTF-8 ...") before anything is written, and so does an id that is not 64 lowercase
// hex digits (it names the file); a write failure is atomic_write_file's error.
[[nodiscard]] Result::Result<std::filesystem::path> write_snapshot_manifest(const InputSnapshot& snapshot,
                                                                            const std::filesystem::path& store_root);

}  // namespace Zarn::Build::Snapshot
