// extract_staged: unpacks a tar (plain, gzip, zstd) into a private stage next to its
// destination and hands back a StagedTree to publish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/Archive/StagedTree.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Time/MonotonicClock.hpp"

namespace Zarn::Archive {

struct ExtractionProgress {
    std::uint64_t entries = 0;  // entries completed so far
    std::uint64_t bytes = 0;    // file bytes written so far
    std::string path;           // the entry just completed (sanitised); empty in the final report
};

struct StagedExtractionOptions {
    ReadLimits limits;
    bool preserve_exec = true;  // executable files get 0755 instead of 0644
    // false: nothing is fsynced, not the files, the directories, the inventory nor the publication,
    // for a tree that is looked at and removed right after and so never needs to survive a crash.
    bool durable = true;
    std::stop_token stop;
    Deadline deadline;
    const Time::MonotonicClock* clock = nullptr;  // null: the system monotonic clock
    // Called between entries at most every 100 ms, and once at the end; exceptions are dropped.
    std::function<void(const ExtractionProgress&)> progress;
    // Called once the read-through has found what the tree takes (its entries, and the bytes of its
    // regular files), before any of it is written; a failure ends the extraction with it. A caller
    // that must find room on the disk for the tree claims it here. Not called for a source that
    // cannot be read twice.
    std::function<Result::Result<void>(std::uint64_t entries, std::uint64_t bytes)> before_writing;
};

// Extracts into a new ".zarn-stage-<pid>-<N>" inside `parent` (created when missing). On
// failure the stage is removed before returning. An archive file (any source with a position) is
// read through once before anything is written, so that an archive the reader refuses, by the
// declared sizes of its entries too, writes nothing; a source without one is refused as it streams.
[[nodiscard]] Result::Result<StagedTree> extract_staged(const std::filesystem::path& archive,
                                                        const std::filesystem::path& parent,
                                                        const StagedExtractionOptions& options);
[[nodiscard]] Result::Result<StagedTree> extract_staged(ByteSource& source, const std::filesystem::path& parent,
                                                        const StagedExtractionOptions& options);

}  // namespace Zarn::Archive
