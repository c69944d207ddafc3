// The snapshot id: one SHA-256 over the framed epoch, entries, directory listings and lookup guards.
#include <cstdint>

#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

namespace Zarn::Build::Snapshot::Detail {

namespace {

// Computes a snapshot's id by feeding its parts to one hasher in a fixed order, starting with a
// format tag. Texts carry their length and lists their count, so different snapshots cannot run
// together into the same byte stream. Changing the order, the framing or the tag changes every id.
constexpr std::string_view kIdTag = "qel-snapshot-v1";
// A mode of 0100644 enters as 0644; file-type, setuid, setgid and sticky bits do not affect the
// id.
constexpr std::uint32_t kPermissionBits = 0777;

// Signed numbers enter the id as their 64-bit two's complement.
std::uint64_t as_u64(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// The length prefixes keep neighbouring texts apart: "ab" then "c" hashes differently from "a"
// then "bc".
void hash_entry(Util::Sha256Hasher& hasher, const SnapshotEntry& entry) {
    hasher.update_length_prefixed(entry.logical_path);
    // The numeric value is hashed, so renumbering the kinds would change existing ids.
    hasher.update_u64(as_u64(entry.kind));
    hasher.update_length_prefixed(entry.sha256);
    hasher.update_u64(entry.size);
    hasher.update_u64(entry.mode & kPermissionBits);
    hasher.update_length_prefixed(entry.symlink_target);
}

void hash_membership(Util::Sha256Hasher& hasher, const DirectoryMembership& membership) {
    hasher.update_length_prefixed(membership.logical_path);
    // The count marks where this listing ends and the next begins; names are hashed in the order
    // held, not sorted here.
    hasher.update_u64(membership.names.size());
    for (const std::string& name : membership.names) hasher.update_length_prefixed(name);
}

void hash_guard(Util::Sha256Hasher& hasher, const LookupGuard& guard) {
    hasher.update_u64(guard.search_dirs.size());
    for (const std::string& directory : guard.search_dirs) hasher.update_length_prefixed(directory);
    hasher.update_length_prefixed(guard.lookup_name);
    // No match (-1) gives 0, the first directory 1; the sum wraps in 32 bits before sign extension.
    const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(guard.matched_root_index) + 1U);
    // At the top of the range, 2147483647 wraps to -2147483648 and enters as 0xFFFFFFFF80000000.
    hasher.update_u64(as_u64(shifted));
    hasher.update_length_prefixed(guard.matched_sha256);
}

}  // namespace

std::string compute_snapshot_id(const InputSnapshot& snapshot) {
    Util::Sha256Hasher hasher;
    hasher.update_length_prefixed(kIdTag);
    hasher.update_u64(as_u64(snapshot.reproducibility_epoch));
    hasher.update_u64(snapshot.entries.size());
    // The map key is not hashed, only the entry with its own logical path, and iteration order
    // counts.
    for (const auto& [key, entry] : snapshot.entries) hash_entry(hasher, entry);
    hasher.update_u64(snapshot.directories.size());
    for (const auto& [key, membership] : snapshot.directories) hash_membership(hasher, membership);
    hasher.update_u64(snapshot.lookup_guards.size());
    for (const LookupGuard& guard : snapshot.lookup_guards) hash_guard(hasher, guard);
    return hasher.finalize_hex();
}

}  // namespace Zarn::Build::Snapshot::Detail
