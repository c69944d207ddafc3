// extract_safe_tar: the build layer's one way to turn an untrusted tar archive into a tree at a destination.
//
//   ArchiveLimits limits{10000, 536870912, 2147483648};
//   auto stats = ZARN_TRY(extract_safe_tar(upload, work_dir / "tree", limits));
//   for (const auto& file : stats.files) { /* archive-relative regular files, in extraction order */ }
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// The caller's bounds; every field must be set (a zero fails the extraction).
struct ArchiveLimits {
    std::uint64_t max_entries = 0;      // files and directories
    std::uint64_t max_file_bytes = 0;   // one regular file
    std::uint64_t max_total_bytes = 0;  // all regular files together
};

// Called before anything of the tree is written, with what it takes (entries, regular-file bytes);
// a failure ends the extraction with it. Not called for a source that cannot be read twice.
using BeforeWriting = std::function<Result::Result<void>(std::uint64_t entries, std::uint64_t bytes)>;

// Whether the extracted tree must survive a crash.
enum class ExtractDurability : std::uint8_t {
    Durable,  // every file and directory, and the publication, flushed to disk
    None,     // nothing fsynced: for a tree that is checked and removed right after
};

struct ArchiveExtractionStats {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;                   // regular-file bytes
    std::vector<std::filesystem::path> files;  // regular files only, archive-relative, extraction order
};

// Extracts a plain, gzip or zstd tar into a private stage beside `destination` under `limits` and the
// archive engine's path policy (directories and regular files only; executable files 0755, others
// 0644), then publishes the complete tree at `destination` by an atomic no-replace rename. Missing
// parents are created. An existing destination (a link is followed to decide that it exists) is
// first renamed to a hidden sibling and removed only after publication, or renamed back when
// publication fails; every refusal before that leaves the destination exactly as it was and no
// stage behind. A destination whose final component is not a safe name (empty, ".", "..", over 255
// bytes) fails with Archive code 1 before anything is touched. One compression layer at most: a
// compressed stream inside the compressed one is refused as an unrecognised format.
[[nodiscard]] Result::Result<ArchiveExtractionStats> extract_safe_tar(
    const std::filesystem::path& archive, const std::filesystem::path& destination, const ArchiveLimits& limits,
    ExtractDurability durability = ExtractDurability::Durable, const BeforeWriting& before_writing = {});
// The same for an archive read from `source` (an open file the caller holds, say), from where it stands.
[[nodiscard]] Result::Result<ArchiveExtractionStats> extract_safe_tar(
    Archive::ByteSource& source, const std::filesystem::path& destination, const ArchiveLimits& limits,
    ExtractDurability durability = ExtractDurability::Durable, const BeforeWriting& before_writing = {});

}  // namespace Zarn::Build::Package
