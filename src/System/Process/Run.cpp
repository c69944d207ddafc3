// One-shot runs: spawn with fixed options, then one bounded exchange.
#include "Zarn/System/Process/Run.hpp"

#include "Zarn/System/Process/Spawn.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

namespace {

// Runs a program once and returns its output and exit code in a single result. run, run_streaming
// and shell all pass through run_legacy_impl, which spawns the child and then feeds and drains it
// with communicate_blocking. A program that cannot be executed is reported as a normal result with
// exit code 127, the shell convention, while other spawn failures come back as errors.
constexpr std::int32_t kCannotExecute = 127;

[[nodiscard]] bool is_exec_failure(const Result::Error& error) {
    // The domain is compared too, since a code has a meaning only within its domain.
    return error.domain == Result::kSystemDomain &&
           error.code == static_cast<std::int32_t>(System::SystemErrorCode::ExecFailed);
}

Result::Result<RunResult> run_legacy_impl(const std::filesystem::path& executable, std::vector<std::string> args,
                                          std::string_view stdin_data, std::chrono::milliseconds timeout,
                                          const StreamCallbacks* callbacks) {
    SpawnOptions options;
    options.executable = executable;
    options.args = std::move(args);
    auto child = spawn(options);
    if (!child) {
        // Callers see a successful Result here, with empty output and both flags false, so they
        // must check exit_code to notice a program that did not start.
        if (is_exec_failure(child.error())) return RunResult{kCannotExecute, {}, {}, false, false};
        return Result::failure(std::move(child).error());
    }
    CaptureLimits limits;
    limits.max_stdout_bytes = kRunCaptureLimit;
    limits.max_stderr_bytes = kRunCaptureLimit;
    limits.max_stdin_bytes = kRunCaptureLimit;
    // The same limit applies to each of the three streams, and `truncated` in the result passes on
    // what the exchange reported.
    limits.overflow = OverflowPolicy::Truncate;
    auto exchanged = ZARN_TRY(communicate_blocking(*child, stdin_data, limits, timeout, std::stop_token{}, callbacks));
    RunResult result;
    // -1 stands for a child that did not exit by itself, such as one ended by a signal.
    result.exit_code = exchanged.status.exited ? exchanged.status.exit_code : -1;
    result.stdout_data = std::move(exchanged.stdout_data);
    result.stderr_data = std::move(exchanged.stderr_data);
    result.timed_out = exchanged.timed_out;
    result.truncated = exchanged.truncated;
    return result;
}

}  // namespace

Result::Result<RunResult> run(const std::filesystem::path& executable, std::vector<std::string> args,
                              std::string_view stdin_data, std::chrono::milliseconds timeout) {
    return run_legacy_impl(executable, std::move(args), stdin_data, timeout, nullptr);
}

Result::Result<RunResult> run_streaming(const std::filesystem::path& executable, std::vector<std::string> args,
                                        const StreamCallbacks& callbacks, std::string_view stdin_data,
                                        std::chrono::milliseconds timeout) {
    return run_legacy_impl(executable, std::move(args), stdin_data, timeout, &callbacks);
}

// The command is one argument that /bin/sh parses, so quoting any inserted text is up to the
// caller. Standard input gets no data.
Result::Result<RunResult> shell(std::string_view command, std::chrono::milliseconds timeout) {
    return run_legacy_impl("/bin/sh", {"-c", std::string(command)}, {}, timeout, nullptr);
}

}  // namespace Zarn::Process
