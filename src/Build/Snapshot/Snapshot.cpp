// Snapshot capture (record, revalidate, retry, materialise) and the freshness check, which share the
// path rules so that both see the project the same way.
#include "Zarn/Build/Snapshot/Snapshot.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <system_error>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Snapshot {

namespace fs = std::filesystem;
using Platform::FileMetadata;
using System::SystemErrorCode;

namespace {

constexpr std::string_view kExternalPrefix = "external/";

Result::Result<fs::path> canonical_project_root(const fs::path& project_root) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(project_root, ec);
    if (ec || !fs::is_directory(canonical, ec)) {
        return Result::failure(System::make_system_error(
            SystemErrorCode::NotFound,
            fmt::format("snapshot: project root '{}' is not a directory", project_root.native())));
    }
    return canonical;
}

// A path lies outside the project when it is the root itself or climbs out of it; "..foo" is a name.
bool outside_project(std::string_view logical_path) {
    return logical_path.empty() || logical_path == ".." || logical_path.starts_with("../");
}

// Whether a path below the root passes through an excluded name ("." components never do).
bool passes_excluded_name(const fs::path& relative, const std::vector<std::string>& excluded_names) {
    for (const fs::path& component : relative) {
        if (component != "." && Detail::is_excluded_name(component.native(), excluded_names)) return true;
    }
    return false;
}

bool same_names(const Result::Result<std::vector<std::string>>& listed, const DirectoryMembership& recorded) {
    return listed && *listed == recorded.names;
}

using DirectoryIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

// One attempt's records: the snapshot, where every hashed file and walked directory came from, and the
// directories walked so far.
struct Attempt {
    InputSnapshot snapshot;
    Detail::SourceTable sources;
    Detail::SourceTable directory_sources;
    std::set<DirectoryIdentity> visited;
};

// The store's own directory, which a walk must never enter: its blobs and trees change with every
// materialising capture, so a store inside the project would otherwise capture itself (and a new id
// each time). Compared by device and inode, so that no spelling or link of the store's path matters.
// A materialising capture creates the store first, so that it does not appear in a walked directory
// between the listing and the revalidation of the first capture.
std::optional<DirectoryIdentity> store_identity(const SnapshotOptions& options) {
    if (options.store_root.empty()) return std::nullopt;
    if (options.materialize) (void)Detail::create_public_directories(options.store_root);
    struct stat st {};
    if (::stat(options.store_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirectoryIdentity{st.st_dev, st.st_ino};
}

class Capture {
  public:
    Capture(const SnapshotOptions& options, fs::path root)
        : options_(options), root_(std::move(root)), store_(store_identity(options_)) {
        if (options_.materialize) staging_.emplace(options_.store_root);
    }

    Result::Result<InputSnapshot> run(const std::vector<fs::path>& inputs, const std::vector<fs::path>& roots,
                                      const std::vector<Lookup>& lookups) {
        const int attempts = std::max(options_.max_attempts, 1);
        for (attempt_ = 0; attempt_ < attempts; ++attempt_) {
            current_ = Attempt{};
            current_.snapshot.project_root = root_;
            current_.snapshot.reproducibility_epoch = options_.reproducibility_epoch;
            ZARN_TRY(record(inputs, roots, lookups));
            if (const auto& hook = Detail::test_hooks().before_revalidation) hook(attempt_);
            if (stable()) return finish();
        }
        return Result::failure(System::make_system_error(
            SystemErrorCode::Busy,
            fmt::format("snapshot: source tree remained unstable across {} revalidation retries", attempts)));
    }

  private:
    Result::Result<void> record(const std::vector<fs::path>& inputs, const std::vector<fs::path>& roots,
                                const std::vector<Lookup>& lookups) {
        for (const fs::path& input : inputs) ZARN_TRY(record_file(input));
        for (const fs::path& root : roots) ZARN_TRY(walk(root.is_absolute() ? root : root_ / root));
        for (const auto& [search_dirs, name] : lookups) {
            current_.snapshot.lookup_guards.push_back(
                ZARN_TRY(Detail::evaluate_one_guard(root_, options_.extra_roots, search_dirs, name)));
        }
        return {};
    }

    // The logical path of `absolute`, which resolves to `resolved`.
    Result::Result<std::string> logical_path_of(const fs::path& absolute, const fs::path& resolved) const {
        std::string logical = Detail::normalize_logical(absolute.lexically_normal().lexically_relative(root_));
        if (!outside_project(logical)) return logical;
        // The checked digest: a failed hash must not give every outside file the same directory.
        const std::string digest = ZARN_TRY(Util::sha256_hex_checked(resolved.native()));
        return fmt::format("{}{}/{}", kExternalPrefix, digest, resolved.filename().native());
    }

    Result::Result<void> record_file(const fs::path& path) {
        const fs::path absolute = path.is_absolute() ? path : root_ / path;
        const FileMetadata seen = ZARN_TRY(Platform::stat_lstat(absolute));
        if (!seen.exists) {
            return Result::failure(System::make_system_error(
                SystemErrorCode::NotFound, fmt::format("snapshot: required input '{}' does not exist", path.native()),
                ENOENT));
        }
        const fs::path resolved = ZARN_TRY(Platform::resolve_confined_path(root_, absolute, options_.extra_roots));
        SnapshotEntry entry;
        entry.logical_path = ZARN_TRY(logical_path_of(absolute, resolved));
        entry.mode = seen.mode;
        if (seen.is_symlink) {
            ZARN_TRY(record_link(entry, seen, resolved));
        } else if (seen.is_regular) {
            ZARN_TRY(take_content(entry, resolved));
        } else {
            return Result::failure(System::make_system_error(
                SystemErrorCode::InvalidArgument,
                fmt::format("snapshot: '{}' is not a regular file or symlink", absolute.native())));
        }
        current_.snapshot.entries.insert_or_assign(entry.logical_path, std::move(entry));
        return {};
    }

    // A link to a regular file is stored like one, so that the tree later holds the very bytes that
    // were hashed.
    Result::Result<void> record_link(SnapshotEntry& entry, const FileMetadata& seen, const fs::path& resolved) {
        entry.kind = 1;
        entry.symlink_target = seen.symlink_target;
        const FileMetadata target = ZARN_TRY(Platform::stat_lstat(resolved));
        if (!target.exists || !target.is_regular) return {};
        return take_content(entry, resolved);
    }

    // Digest and size from one read of `resolved` (the copy in the blob store when materialising), never
    // the size of the earlier inspection: a file replaced in between must not give an entry whose size
    // and digest describe two different files.
    Result::Result<void> take_content(SnapshotEntry& entry, const fs::path& resolved) {
        if (const auto& hook = Detail::test_hooks().before_hashing) hook(resolved);
        if (staging_) {
            const Detail::StoredBlob blob = ZARN_TRY(
                Detail::store_blob(*staging_, resolved, entry.logical_path, attempt_, options_.reproducibility_epoch));
            entry.sha256 = blob.sha256;
            entry.size = blob.size;
            entry.stored_path = blob.path;
        } else {
            const Util::FileSha256 hashed = ZARN_TRY(Util::sha256_file_sized(resolved));
            entry.sha256 = hashed.hex;
            entry.size = hashed.size;
        }
        current_.sources.insert_or_assign(entry.logical_path, resolved);
        return {};
    }

    Result::Result<void> walk(const fs::path& directory) {
        const fs::path resolved = ZARN_TRY(Platform::resolve_confined_path(root_, directory, options_.extra_roots));
        const FileMetadata seen = ZARN_TRY(Platform::stat_lstat(resolved));
        const std::string logical = Detail::normalize_logical(directory.lexically_normal().lexically_relative(root_));
        if (!seen.exists) {
            current_.snapshot.directories.insert_or_assign(logical, DirectoryMembership{logical, {}});
            current_.directory_sources.insert_or_assign(logical, directory);
            return {};
        }
        if (!seen.is_directory || DirectoryIdentity{seen.dev, seen.ino} == store_) return {};
        if (!current_.visited.emplace(seen.dev, seen.ino).second) return {};

        std::vector<std::string> names = ZARN_TRY(Detail::read_sorted_dir_entries(resolved, options_.excluded_names));
        current_.snapshot.directories.insert_or_assign(logical, DirectoryMembership{logical, names});
        current_.directory_sources.insert_or_assign(logical, resolved);
        for (const std::string& name : names) {
            const fs::path child = directory / name;
            if (passes_excluded_name(child.lexically_relative(root_), options_.excluded_names)) continue;
            const FileMetadata found = ZARN_TRY(Platform::stat_lstat(child));
            if (!found.exists) continue;
            if (found.is_directory) {
                ZARN_TRY(walk(child));
            } else if (found.is_regular || found.is_symlink) {
                ZARN_TRY(record_file(child));
            }
        }
        return {};
    }

    // Hashes every recorded file again (in parallel from 32 files on) and lists every walked directory
    // again; any difference (of digest or size) or failure makes the attempt unstable.
    [[nodiscard]] bool stable() const {
        const std::vector<std::pair<std::string, fs::path>> work(current_.sources.begin(), current_.sources.end());
        std::atomic<bool> unstable{false};
        Detail::parallel_for_indices(work.size(), [&](std::size_t index) {
            if (unstable.load(std::memory_order_relaxed)) return;
            const auto& [logical, source] = work[index];
            const auto hashed = Util::sha256_file_sized(source);
            const auto entry = current_.snapshot.entries.find(logical);
            if (!hashed || entry == current_.snapshot.entries.end() || hashed->hex != entry->second.sha256 ||
                hashed->size != entry->second.size) {
                unstable.store(true, std::memory_order_relaxed);
            }
        });
        if (unstable.load()) return false;
        for (const auto& [logical, directory] : current_.directory_sources) {
            if (!directory_unchanged(current_.snapshot.directories.at(logical), directory)) return false;
        }
        return true;
    }

    [[nodiscard]] bool directory_unchanged(const DirectoryMembership& recorded, const fs::path& directory) const {
        const auto seen = Platform::stat_lstat(directory);
        if (!seen) return false;
        if (!seen->exists) return recorded.names.empty();
        return same_names(Detail::read_sorted_dir_entries(directory, options_.excluded_names), recorded);
    }

    Result::Result<InputSnapshot> finish() {
        InputSnapshot& snapshot = current_.snapshot;
        snapshot.snapshot_id = Detail::compute_snapshot_id(snapshot);
        if (!options_.materialize) return std::move(snapshot);
        staging_.reset();  // blob storage is over: its private stage directory goes
        if (const auto& hook = Detail::test_hooks().before_publication) hook();
        ZARN_TRY(Detail::publish_tree(snapshot, options_));
        for (auto& [logical, entry] : snapshot.entries) {
            entry.stored_path = Detail::tree_holds(entry) ? snapshot.tree_root / logical : fs::path();
        }
        // A text the manifest cannot hold is the caller's to know; a failed write is not (the manifest
        // only informs outside tools, and the tree is sealed already).
        ZARN_TRY(Detail::manifest_text(snapshot));
        (void)write_snapshot_manifest(snapshot, options_.store_root);
        return std::move(snapshot);
    }

    const SnapshotOptions& options_;
    fs::path root_;
    int attempt_ = 0;
    std::optional<DirectoryIdentity> store_;
    std::optional<Detail::BlobStaging> staging_;
    Attempt current_;
};

// Entries of the snapshot: files by size and digest, links by text and target digest.
Result::Result<bool> entries_fresh(const InputSnapshot& snapshot, const SnapshotOptions& options) {
    for (const auto& [logical, entry] : snapshot.entries) {
        if (logical.starts_with(kExternalPrefix)) continue;
        const fs::path path = snapshot.project_root / logical;
        const FileMetadata seen = ZARN_TRY(Platform::stat_lstat(path));
        if (!seen.exists) return false;
        if (entry.kind == 1) {
            if (!seen.is_symlink || seen.symlink_target != entry.symlink_target) return false;
            const fs::path resolved =
                ZARN_TRY(Platform::resolve_confined_path(snapshot.project_root, path, options.extra_roots));
            if (entry.sha256.empty()) continue;
            const auto digest = Util::sha256_file_hex(resolved);
            if (!digest || *digest != entry.sha256) return false;
        } else if (entry.kind == 0) {
            if (!seen.is_regular || static_cast<std::uint64_t>(seen.size) != entry.size) return false;
            if (ZARN_TRY(Util::sha256_file_hex(path)) != entry.sha256) return false;
        }
    }
    return true;
}

Result::Result<bool> directories_fresh(const InputSnapshot& snapshot, const SnapshotOptions& options) {
    for (const auto& [logical, membership] : snapshot.directories) {
        const fs::path path = logical.empty() ? snapshot.project_root : snapshot.project_root / logical;
        const FileMetadata seen = ZARN_TRY(Platform::stat_lstat(path));
        if (!seen.exists) {
            if (!membership.names.empty()) return false;
            continue;
        }
        if (!seen.is_directory) return false;
        if (ZARN_TRY(Detail::read_sorted_dir_entries(path, options.excluded_names)) != membership.names) return false;
    }
    return true;
}

Result::Result<bool> guards_fresh(const InputSnapshot& snapshot, const SnapshotOptions& options) {
    for (const LookupGuard& guard : snapshot.lookup_guards) {
        const LookupGuard now = ZARN_TRY(Detail::evaluate_one_guard(snapshot.project_root, options.extra_roots,
                                                                    guard.search_dirs, guard.lookup_name));
        if (now.matched_root_index != guard.matched_root_index || now.matched_sha256 != guard.matched_sha256) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result::Result<InputSnapshot> capture_snapshot(const SnapshotOptions& options,
                                               const std::vector<fs::path>& required_inputs,
                                               const std::vector<fs::path>& directory_roots,
                                               const std::vector<Lookup>& lookups) {
    fs::path root = ZARN_TRY(canonical_project_root(options.project_root));
    if (options.materialize && options.store_root.empty()) {
        // Otherwise the store would silently land in the working directory.
        return Result::failure(
            System::make_system_error(SystemErrorCode::InvalidArgument, "snapshot: materializing needs a store root"));
    }
    return Capture(options, std::move(root)).run(required_inputs, directory_roots, lookups);
}

Result::Result<bool> is_snapshot_fresh(const InputSnapshot& snapshot, const SnapshotOptions& options) {
    if (!ZARN_TRY(entries_fresh(snapshot, options))) return false;
    if (!ZARN_TRY(directories_fresh(snapshot, options))) return false;
    return guards_fresh(snapshot, options);
}

}  // namespace Zarn::Build::Snapshot
