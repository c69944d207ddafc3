// How dependency fetching runs an outside program (curl, git): the executable found on PATH, the
// inherited environment, 8 MiB captured per stream and one success rule.
#pragma once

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
    std::string stdout_text;     // captured, unchanged
    std::string failure_detail;  // when not succeeded: captured stderr, or the run's own error message
};

// Runs the program to its end. It succeeded only when it started, was neither timed out nor
// cancelled, exited with status 0 and neither captured stream was cut at its limit.
[[nodiscard]] FetchProgramOutcome run_fetch_program(const FetchProgramRun& run);

}  // namespace Zarn::Build::Package::Detail
