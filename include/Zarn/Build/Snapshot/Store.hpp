// The snapshot store's public entry: sealing a build's generated file under its content digest.
//
// Store layout below the store root (h a SHA-256 hex digest, h2 its first two characters):
//   "blobs"/h2/h           captured file contents
//   "trees"/id             the published tree of snapshot id, sealed by "trees"/id/".sealed" ("<id>\n")
//   "manifests"/id.json    snapshot manifests
//   "generated"/h2/h       sealed generated artifacts
// Every stored file is written once under its final name with the epoch as its times, and appears there
// complete: staging happens in private (0700) directories. Nothing is writable by group or others:
// blobs are 0400, a tree's copies carry their entries' bits and a generated artifact its own, each
// without set-id, sticky and group or other write bits; directories are 0755, markers and manifests 0644.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Zarn/Build/Snapshot/Records.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Snapshot {

// Copies the regular file `artifact` into "generated"/h2/h, h being the digest of that copy (so a file
// rewritten meanwhile never leaves content under another digest's name); an artifact already stored is
// kept as it is. The copy gets the artifact's bits less set-id, sticky and group or other write bits.
// Returns {logical_name, kind 0, digest, size of the copy, the artifact's mode bits, "",
// the stored path}. A missing artifact, a directory or a symbolic link fails with NotFound
// "seal_generated_artifact: '<artifact>' is missing or not a regular file".
[[nodiscard]] Result::Result<SnapshotEntry> seal_generated_artifact(const std::filesystem::path& artifact,
                                                                    std::string_view logical_name,
                                                                    const std::filesystem::path& store_root,
                                                                    std::int64_t epoch);

}  // namespace Zarn::Build::Snapshot
