// run, run_streaming and shell: a program or shell command run to completion with fixed limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/Communicate.hpp"

namespace Zarn::Process {

// Per-stream capture limit of the one-shot runs (and their stdin payload limit).
inline constexpr std::uint64_t kRunCaptureLimit = 67108864;

struct RunResult {
    std::int32_t exit_code =
        -1;  // the exit code when the child exited, otherwise -1; 127 when it could not be executed
    std::string stdout_data;
    std::string stderr_data;
    bool timed_out = false;  // the time-out ended the run (exit_code is what the termination left)
    bool truncated = false;  // some output beyond the 64 MiB per stream was cut
};

// Runs `executable` (looked up on PATH) with `args` in a new process group, inheriting the
// environment; a `timeout` of 0 or less means none. A program that cannot be executed gives
// exit_code 127, not an error.
[[nodiscard]] Result::Result<RunResult> run(const std::filesystem::path& executable, std::vector<std::string> args,
                                            std::string_view stdin_data, std::chrono::milliseconds timeout);

// run() that also hands every stdout and stderr line to `callbacks` while the child runs.
[[nodiscard]] Result::Result<RunResult> run_streaming(const std::filesystem::path& executable,
                                                      std::vector<std::string> args, const StreamCallbacks& callbacks,
                                                      std::string_view stdin_data, std::chrono::milliseconds timeout);

// Runs "/bin/sh -c <command>" with an empty stdin.
[[nodiscard]] Result::Result<RunResult> shell(std::string_view command, std::chrono::milliseconds timeout);

}  // namespace Zarn::Process
