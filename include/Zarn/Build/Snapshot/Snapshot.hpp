// Capturing a source snapshot and checking later whether it still describes the project.
//
//   SnapshotOptions options;
//   options.project_root = "lib/zlib";
//   options.store_root = cache / "snapshots";
//   auto snapshot = ZARN_TRY(capture_snapshot(options, {"zlib.h"}, {"src"}, {{{"include"}, "zconf.h"}}));
//   // later: bool unchanged = ZARN_TRY(is_snapshot_fresh(snapshot, options));
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Zarn/Build/Snapshot/Manifest.hpp"
#include "Zarn/Build/Snapshot/Records.hpp"
#include "Zarn/Build/Snapshot/Store.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Snapshot {

// One name lookup: the search directories in order, and the name.
using Lookup = std::pair<std::vector<std::string>, std::string>;

// Records the required inputs (regular files or links), walks the directory roots (a missing root is
// an empty listing, a root that is no directory is ignored) and evaluates the lookups, then hashes
// every recorded file again and lists every walked directory again; a difference starts the next
// attempt. Relative paths count from the project root; inputs outside it lie in `extra_roots` and get
// the logical path "external/<sha256 of the resolved path>/<name>". With `materialize` the contents go
// into the store, the tree "trees"/<id> is sealed and the manifest written.
// Errors: NotFound for a project root that is no directory or a missing input; InvalidArgument for an
// input of another kind or a text the manifest cannot hold (not UTF-8); Busy when every attempt saw a
// change; IoError when the tree cannot be published; otherwise the failing service's error.
[[nodiscard]] Result::Result<InputSnapshot> capture_snapshot(const SnapshotOptions& options,
                                                             const std::vector<std::filesystem::path>& required_inputs,
                                                             const std::vector<std::filesystem::path>& directory_roots,
                                                             const std::vector<Lookup>& lookups);

// Whether the files, links, directory listings and lookups of `snapshot` are still as recorded, below
// its `project_root`; of `options` only `extra_roots` and `excluded_names` are used. False at the first
// difference, an error when a check cannot be made (a recorded file that cannot be hashed, an entry
// that cannot be inspected, a listing or lookup that fails). Deliberately not checked: entries under
// "external/" (they lie outside the project) and mode bits. Reads only; never touches the store.
[[nodiscard]] Result::Result<bool> is_snapshot_fresh(const InputSnapshot& snapshot, const SnapshotOptions& options);

}  // namespace Zarn::Build::Snapshot
