// Runs of curl and git for dependency fetching.
#include "FetchProgram.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

// Shared by all threads of the process. Relaxed order is enough because no other data is published
// through this number.
std::atomic<std::int64_t> timeout_cap_ms{0};  // 0: no cap

// A time-out of zero or less counts as having no limit, so the cap replaces it. With a cap of 500,
// 180000 becomes 500, 200 stays 200 and 0 becomes 500.
std::int64_t capped_timeout(std::int64_t timeout_ms) {
    const std::int64_t cap = timeout_cap_ms.load(std::memory_order_relaxed);
    if (cap <= 0) return timeout_ms;
    return timeout_ms <= 0 ? cap : std::min(timeout_ms, cap);
}

// What a failed run left to say: its stderr, else the way it ended.
std::string failure_detail_of(Platform::ProcessResult& result, std::int64_t timeout_ms) {
    // Standard error wins even when the run timed out. Text of blanks alone counts as empty, while
    // other text is moved out untrimmed, which leaves `result` without it.
    if (!Str::trim_ascii(result.stderr_text).empty()) return std::move(result.stderr_text);
    if (result.spawn_failed) return result.spawn_error;
    if (result.timed_out) return fmt::format("timed out after {} ms", timeout_ms);
    if (result.cancelled) return "cancelled";
    if (result.output_truncated || result.stdout_truncated || result.stderr_truncated) {
        return "output exceeded its limit";
    }
    if (result.exited) return fmt::format("exited with status {}", result.exit_code);
    return fmt::format("ended by signal {}", result.signal_number);
}

}  // namespace

FetchProgramOutcome run_fetch_program(const FetchProgramRun& run) {
    Platform::ProcessRequest request;
    request.executable = run.executable;
    request.args = run.args;
    request.working_directory = run.working_directory;
    request.env_set = run.env_set;
    request.env_unset = run.env_unset;
    request.timeout_ms = capped_timeout(run.timeout_ms);
    request.max_stdout_bytes = Platform::kDefaultOutputLimitBytes;
    request.max_stderr_bytes = Platform::kDefaultOutputLimitBytes;

    FetchProgramOutcome outcome;
    auto result = Platform::run_supervised(request);
    // No process result exists on this path, only the supervisor's own error, so its message
    // becomes the detail.
    if (!result) {
        outcome.failure_detail = result.error().message;
    } else if (!Platform::run_succeeded(*result)) {
        // Takes the capped time-out from the request, so the message names the limit that was
        // really in force.
        outcome.failure_detail = failure_detail_of(*result, request.timeout_ms);
    } else {
        outcome.succeeded = true;
        outcome.stdout_text = std::move(result->stdout_text);
    }
    return outcome;
}

// Overwrites the shared cap without remembering the earlier value; a limit of zero or less means
// no cap. A run that has already read its time-out keeps it.
ScopedFetchTimeoutCap::ScopedFetchTimeoutCap(std::chrono::milliseconds limit) {
    timeout_cap_ms.store(limit.count(), std::memory_order_relaxed);
}

// Resets to "no cap" rather than to an earlier value, so an inner object would lift an outer one's
// cap on leaving.
ScopedFetchTimeoutCap::~ScopedFetchTimeoutCap() { timeout_cap_ms.store(0, std::memory_order_relaxed); }

}  // namespace Zarn::Build::Package::Detail
