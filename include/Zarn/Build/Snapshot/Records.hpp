// The records of a source snapshot: capture options, captured entries, directory listings, lookup guards
// and the snapshot itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Zarn::Build::Snapshot {

// Keys ordered by unsigned bytes, a key before every longer key it begins ("B" < "a" < "a/b" < "a0");
// lookups accept text views without building a key.
template <typename Value>
using ByteOrderedMap = std::map<std::string, Value, std::less<>>;

// What one capture reads and where it stores.
struct SnapshotOptions {
    std::filesystem::path project_root;              // every input is named relative to it
    std::filesystem::path store_root;                // used only when `materialize` is set
    std::vector<std::filesystem::path> extra_roots;  // where inputs and link targets may lie besides
    std::vector<std::string> excluded_names;         // left out of walks besides ".env", "*.pem", ...
    std::int64_t reproducibility_epoch = 0;          // part of the id; the times of every stored file
    std::int32_t max_attempts = 5;                   // below 1 counts as 1
    bool materialize = true;                         // store contents, publish the tree, write the manifest
};

// One captured regular file (kind 0) or symbolic link (kind 1).
struct SnapshotEntry {
    std::string logical_path;
    std::int32_t kind = 0;
    std::string sha256;                 // for a link: its final target's digest when that is a regular file
    std::uint64_t size = 0;             // for a link: its final target's size when that is a regular file
    std::uint32_t mode = 0644;          // low twelve bits, as lstat reports them; only 0777 enters the id
    std::string symlink_target;         // a link's text; empty for a file
    std::filesystem::path stored_path;  // where the store keeps the content; empty when it keeps none

    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// The filtered, byte-sorted names of one walked directory; no names for a root that did not exist.
struct DirectoryMembership {
    std::string logical_path;  // empty for the project root
    std::vector<std::string> names;

    friend bool operator==(const DirectoryMembership&, const DirectoryMembership&) = default;
};

// The outcome of looking one name up in ordered search directories.
struct LookupGuard {
    std::vector<std::string> search_dirs;  // as the caller spelled them; relative ones below the project root
    std::string lookup_name;
    std::int32_t matched_root_index = -1;  // first directory holding the name as a regular file
    std::string matched_sha256;            // that file's digest; empty without a match

    friend bool operator==(const LookupGuard&, const LookupGuard&) = default;
};

// A captured snapshot. `snapshot_id` covers the epoch, entries, directories and guards (never paths of
// this machine, stored paths or set-id bits) and must be computed again after any change to them.
struct InputSnapshot {
    std::string snapshot_id;
    std::filesystem::path project_root;  // weakly canonical
    std::filesystem::path tree_root;     // store_root/"trees"/id after a materialising capture
    std::int64_t reproducibility_epoch = 0;
    ByteOrderedMap<SnapshotEntry> entries;
    ByteOrderedMap<DirectoryMembership> directories;
    std::vector<LookupGuard> lookup_guards;

    friend bool operator==(const InputSnapshot&, const InputSnapshot&) = default;
};

}  // namespace Zarn::Build::Snapshot
