// How dependency fetching runs an outside program (curl, git): the executable found on PATH, the
// inherited environment, 8 MiB captured per stream and one success rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zarn::Build::Package::Detail {

struct FetchProgramRun {
    std::filesystem::path executable;  // as resolve_executable found it
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_directory;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::int64_t timeout_ms = 0;
};

struct FetchProgramOutcome {
    bool succeeded = false;
    std::string stdout_text;  // captured, unchanged
    // When not succeeded: the captured stderr; when that is empty, how the run ended (its own
    // error, a time-out, an exit status or a signal), so a message never ends in nothing.
    std::string failure_detail;
};

// Runs the program to its end. It succeeded only when it started, was neither timed out nor
// cancelled, exited with status 0 and neither captured stream was cut at its limit.
[[nodiscard]] FetchProgramOutcome run_fetch_program(const FetchProgramRun& run);

// For tests of hanging programs: while one exists, every run's time-out is at most `limit`
// (process-wide; not nested).
class ScopedFetchTimeoutCap {
  public:
    explicit ScopedFetchTimeoutCap(std::chrono::milliseconds limit);
    ~ScopedFetchTimeoutCap();
    ScopedFetchTimeoutCap(const ScopedFetchTimeoutCap&) = delete;
    ScopedFetchTimeoutCap& operator=(const ScopedFetchTimeoutCap&) = delete;
};

}  // namespace Zarn::Build::Package::Detail
