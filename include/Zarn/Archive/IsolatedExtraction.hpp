// extract_staged_isolated: staged extraction whose decoding runs in a separate, confined worker
// process, after which the caller re-verifies everything the worker left in the stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Archive/StagedTree.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

struct IsolationOptions {
    // The worker program (a host whose main is run_isolated_worker_main); never looked up on PATH.
    std::filesystem::path worker_executable;
    // Resident-memory cap of the worker in bytes, sampled every 10 ms; 0 disables the check.
    std::uint64_t max_rss_bytes = 134217728;
    // Wall-clock limit of the whole worker run; must be positive.
    std::int64_t timeout_ms = 60000;
    // Applied by the worker to the archive and by the caller to the inventory and the tree.
    ReadLimits limits;
    bool preserve_exec = true;
    // Honoured while the worker runs: a stop request terminates it.
    std::stop_token stop;
};

// Allocates a stage in `parent`, lets the worker extract `archive` into it, then reads the
// completion inventory back, checks it with the path policy, walks the tree through its own
// descriptors refusing anything undeclared (links, special files, set-id modes, wrong sizes),
// flushes it to disk and adopts it. The tree publishes exactly like one from extract_staged. On failure
// no stage is left behind (unless its removal failed too; the error then names the staging id).
//
//   IsolationOptions options;
//   options.worker_executable = "/usr/libexec/zarn-extraction-worker";
//   auto tree = ZARN_TRY(extract_staged_isolated(upload, parent, options));
//   ZARN_TRY(tree.publish("dest"));
[[nodiscard]] Result::Result<StagedTree> extract_staged_isolated(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& parent,
                                                                 const IsolationOptions& options);

}  // namespace Zarn::Archive
