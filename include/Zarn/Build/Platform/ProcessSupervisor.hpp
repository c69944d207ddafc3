// The build layer's supervised child runs (run_supervised) and executable lookup (resolve_executable).
//
//   ProcessRequest request;
//   request.executable = "git";
//   request.args = {"rev-parse", "HEAD"};
//   request.timeout_ms = 180000;
//   auto result = ZARN_TRY(run_supervised(request, {}));
//   if (!run_succeeded(result)) { /* report result.stderr_text */ }
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/SpawnOptions.hpp"

namespace Zarn::Build::Platform {

// Inherit (0), Allowlist (1) or Empty (2); any other value counts as Inherit.
using EnvironmentMode = Zarn::Process::EnvironmentMode;

inline constexpr std::uint64_t kDefaultOutputLimitBytes = 8388608;

// One child program to run to its end under supervision.
struct ProcessRequest {
    std::filesystem::path executable;  // must not be empty; a bare name is searched on PATH's absolute entries
    std::vector<std::string> args;     // after the program name
    std::optional<std::filesystem::path> working_directory;
    EnvironmentMode env_mode = EnvironmentMode::Inherit;
    std::vector<std::string> env_allowlist;      // kept in Allowlist mode
    std::map<std::string, std::string> env_set;  // set in the child, replacing the same names
    std::vector<std::string> env_unset;
    std::string stdin_data;  // written, then stdin is closed
    std::uint64_t max_stdout_bytes = kDefaultOutputLimitBytes;
    std::uint64_t max_stderr_bytes = kDefaultOutputLimitBytes;
    bool fail_on_output_limit = false;  // false: cut and flag; true: the run fails with an Error
    std::int64_t timeout_ms = 0;        // whole run from the start; <= 0: none
    std::int64_t group_wait_ms = 5000;  // how long the group may outlive the child; <= 0: no limit
    std::int64_t kill_grace_ms = 200;   // SIGTERM to SIGKILL
    bool search_path = true;
    // Each line without "\n" (and one "\r" before it); an unterminated last line at the end.
    std::function<void(std::string_view)> on_stdout;
    std::function<void(std::string_view)> on_stderr;
};

struct ProcessResult {
    bool spawn_failed = false;
    std::string spawn_error;  // the start failure's message when spawn_failed
    bool exited = false;
    std::int32_t exit_code = -1;     // when exited
    std::int32_t signal_number = 0;  // the signal that ended the child
    bool timed_out = false;
    bool cancelled = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool output_truncated = false;
    std::string stdout_text;
    std::string stderr_text;
};

// The one success test of a run's value: started, exited 0, and neither stopped nor cut.
[[nodiscard]] bool run_succeeded(const ProcessResult& result) noexcept;

// Runs the request to its end on the calling thread. Every process of the child's group is waited
// for (up to group_wait_ms) or killed before the call returns. Errors only for an empty executable
// (InvalidArgument) and a failed capture (such as an output limit with fail_on_output_limit); a
// child that cannot be started is a value with spawn_failed. The first call makes the process a
// child subreaper, so that members orphaned by the child remain reachable.
[[nodiscard]] Result::Result<ProcessResult> run_supervised(const ProcessRequest& request, std::stop_token stop = {});

// Finds a program: a name holding '/' or '\\' (or rooted) is taken as a path; any other name is
// looked up along `path_value` (else the environment's PATH) in PATH syntax, a double-quoted entry
// read without its quotes. Empty and relative entries are skipped, so nothing in the current
// directory can stand in for a tool. A candidate must be a regular file (links followed) that the
// caller may execute. Returns it absolute and lexically normal (links not resolved), or nothing.
[[nodiscard]] std::optional<std::filesystem::path> resolve_executable(
    const std::filesystem::path& name, std::optional<std::string_view> path_value = std::nullopt);

}  // namespace Zarn::Build::Platform
