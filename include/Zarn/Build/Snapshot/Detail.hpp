// The inner steps of snapshot capture, shared by capture, freshness and the store and opened to tests:
// the id, the manifest text, the path rules and lookups, blob storage, tree publication and test seams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Snapshot/Records.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Snapshot::Detail {

// The snapshot id: SHA-256 hex over the framed epoch, entries, memberships and guards.
[[nodiscard]] std::string compute_snapshot_id(const InputSnapshot& snapshot);

// The manifest document, "\n" included. A text that is not valid UTF-8 gives InvalidArgument.
[[nodiscard]] Result::Result<std::string> manifest_text(const InputSnapshot& snapshot);

// The lexical normal form of a relative path as a logical path: "/"-separated, no "." components,
// no leading "./"; "." gives "", a root directory alone "/", leading ".." components stay.
[[nodiscard]] std::string normalize_logical(const std::filesystem::path& relative);

// ".env", ".env.*" (except ".env.example", always kept), "*.pem", "*.key" and the caller's names.
[[nodiscard]] bool is_excluded_name(std::string_view name, const std::vector<std::string>& excluded_names);

// The names in `directory` (a link to a directory is followed) without ".", ".." and excluded names,
// sorted by unsigned bytes.
[[nodiscard]] Result::Result<std::vector<std::string>> read_sorted_dir_entries(
    const std::filesystem::path& directory, const std::vector<std::string>& excluded_names);

// Looks `name` up in each search directory in order (relative ones below `project_root`); the first
// regular file, after confined link resolution, matches. A candidate leading outside every root fails.
[[nodiscard]] Result::Result<LookupGuard> evaluate_one_guard(const std::filesystem::path& project_root,
                                                             const std::vector<std::filesystem::path>& extra_roots,
                                                             const std::vector<std::string>& search_dirs,
                                                             const std::string& name);

// A capture's resolved source of every hashed file (and link target), by logical path.
using SourceTable = ByteOrderedMap<std::filesystem::path>;

// The permission bits a published copy may keep: no set-id or sticky bits and no write for group or
// others, so that no other local user can change what a tree or a generated artifact holds.
inline constexpr std::uint32_t kPublishedModeBits = 0755;

// The permission bits of the tree's copy of `entry`: what the id records (its own bits), cut to
// kPublishedModeBits, for files and links alike, so that one id gives one tree in every store. A
// link's own bits are 0777, so its copy gets 0755 whatever its target's bits.
[[nodiscard]] constexpr std::uint32_t tree_copy_mode(const SnapshotEntry& entry) noexcept {
    return entry.mode & kPublishedModeBits;
}

// Creates `directory` and its missing parents, each new one with mode 0755 whatever the umask; existing
// ones are left as they are. 0 or the errno of the first failure.
[[nodiscard]] int create_public_directories(const std::filesystem::path& directory);

// The private (0700) directory below store_root/"blobs" in which one capture stages its blobs, so that
// no other capture can touch a stage and no stored byte is readable before its mode is set. Created on
// first use, removed with anything it still holds when this object goes.
class BlobStaging {
  public:
    explicit BlobStaging(std::filesystem::path store_root);

    [[nodiscard]] const std::filesystem::path& store_root() const noexcept { return store_root_; }
    [[nodiscard]] Result::Result<std::filesystem::path> directory();

  private:
    std::filesystem::path store_root_;
    std::optional<FileSystem::TempDir> directory_;
};

// A file's content as the blob store holds it: digest and size of the stored copy, and the blob path.
struct StoredBlob {
    std::string sha256;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

// Copies `source` into a stage, hashes the stage and publishes it as "blobs"/h2/h with mode 0400 and the
// epoch as its times, never replacing a blob that exists (the stage is then dropped). A blob serves
// every entry with its digest, so its mode belongs to none of them: only the store's owner reads it.
[[nodiscard]] Result::Result<StoredBlob> store_blob(BlobStaging& staging, const std::filesystem::path& source,
                                                    std::string_view logical_path, int attempt, std::int64_t epoch);

// Publishes the sealed tree "trees"/<id> of a stable snapshot and sets its `tree_root`; a complete
// sealed tree is used as it is, an incomplete or unsealed one is removed and built again (three passes).
// Every file of the tree, link targets included, is copied from its entry's `stored_path` (the bytes
// that were hashed), never from the live source, with `tree_copy_mode`, and hashed again in the
// private staging directory: a copy that differs from its digest removes the blob it came from (a
// blob changed in place) and fails publication with IoError.
[[nodiscard]] Result::Result<void> publish_tree(InputSnapshot& snapshot, const SnapshotOptions& options);

// Whether the tree "trees"/<id> holds `entry` (a stored file, or a link to a regular file).
[[nodiscard]] bool tree_holds(const SnapshotEntry& entry);

// Runs body(0) ... body(count - 1): below 32 indices on the calling thread in order, otherwise on a
// pool of min(count, hardware threads) workers, waiting for every index; the exception of the first
// failing index (in index order) is rethrown once the pool has stopped.
void parallel_for_indices(std::size_t count, const std::function<void(std::size_t)>& body);

// Seams through which tests reach moments that no input can arrange. Each acts on the thread that
// installed it, while the ScopedTestHooks that did lives.
struct TestHooks {
    // After an input was inspected, before the file behind it (`resolved`) is hashed or stored.
    std::function<void(const std::filesystem::path& resolved)> before_hashing;
    // After an attempt recorded everything, before it is revalidated.
    std::function<void(int attempt)> before_revalidation;
    // After an attempt proved stable, before its tree is published.
    std::function<void()> before_publication;
    // Stands in for writing a staged tree's ".sealed" marker.
    std::function<Result::Result<void>(const std::filesystem::path& marker)> write_seal;
    // After a publication pass put the tree in place, before it is verified.
    std::function<void(const std::filesystem::path& tree)> before_tree_verification;
};

class ScopedTestHooks {
  public:
    explicit ScopedTestHooks(TestHooks hooks);
    ~ScopedTestHooks();
    ScopedTestHooks(const ScopedTestHooks&) = delete;
    ScopedTestHooks& operator=(const ScopedTestHooks&) = delete;

  private:
    TestHooks previous_;
};

// The hooks installed on the calling thread (each empty when none is).
[[nodiscard]] const TestHooks& test_hooks() noexcept;

}  // namespace Zarn::Build::Snapshot::Detail
