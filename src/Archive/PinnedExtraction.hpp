// The per-entry extraction into an already allocated stage, shared by in-process staged
// extraction and the extraction worker.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

// Extracts every entry of `source` below `tree_fd`, then writes and fsyncs the completion
// inventory in `stage_fd`. `rss_cap` 0 means no memory check. A source with a position (a file)
// is first read through once without writing, so that whatever the reader refuses, a declared size
// over a limit above all, is refused before anything is written. On failure, `entries` and
// `bytes` tell what was completed and written; what was created stays in the stage.
[[nodiscard]] Result::Result<void> extract_into_pinned_stage(ByteSource& source, int stage_fd, int tree_fd,
                                                             const StagedExtractionOptions& options,
                                                             std::uint64_t rss_cap, std::vector<EntryInfo>& entries,
                                                             std::uint64_t& bytes);

// The process's resident set size in bytes, from /proc/self/statm, when it can be read.
[[nodiscard]] std::optional<std::uint64_t> current_rss_bytes();

// The completion inventory text of `entries`.
[[nodiscard]] std::string inventory_text(const std::vector<EntryInfo>& entries);

}  // namespace Zarn::Archive::Detail
