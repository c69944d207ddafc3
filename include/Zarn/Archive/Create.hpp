// Archive creation: validates every item before any output exists, sorts the items by path
// and writes a deterministic tar through the built-in writer or libarchive.
#pragma once

#include <filesystem>
#include <span>

#include "Zarn/Archive/ByteSink.hpp"
#include "Zarn/Archive/CreationRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

// Writes into `sink`; nothing reaches the sink before every entry passed validation.
[[nodiscard]] Result::Result<void> create_archive(ByteSink& sink, std::span<const CreateEntry> entries,
                                                  const CreationOptions& options);
// Writes a new file at `path` through a temporary sibling that is fsynced and renamed over
// `path`, then fsyncs the directory: a failed call leaves an existing file untouched and
// nothing else behind.
[[nodiscard]] Result::Result<void> create_archive(const std::filesystem::path& path,
                                                  std::span<const CreateEntry> entries, const CreationOptions& options);

[[nodiscard]] inline Result::Result<void> create(ByteSink& sink, std::span<const CreateEntry> entries,
                                                 const CreationOptions& options) {
    return create_archive(sink, entries, options);
}
[[nodiscard]] inline Result::Result<void> create(const std::filesystem::path& path,
                                                 std::span<const CreateEntry> entries, const CreationOptions& options) {
    return create_archive(path, entries, options);
}

}  // namespace Zarn::Archive
