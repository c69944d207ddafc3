// Supervised child runs: spawn, bounded exchange, the wait for (or kill of) the child's process
// group, and executable lookup along a search path.
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Zarn/System/Process/Communicate.hpp"
#include "Zarn/System/Process/Reexec.hpp"
#include "Zarn/System/Process/Spawn.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs a child in its own process group with its standard streams piped, and separately finds an
// executable by name along a search path. A run goes through the spawn, a bounded exchange of
// input and output, then either a wait until the rest of the group is gone or its termination, and
// last the copy of the captured status and output into the result. The reported exit status comes
// from the exchange alone; the waitpid calls here only clear ended group members and drop their
// status.
constexpr std::uint64_t kMinStdinLimit = 4194304;
constexpr milliseconds kGroupPoll{10};
constexpr milliseconds kReapPoll{5};
constexpr milliseconds kReapSlack{2000};

// Orphans of the child are re-parented to this process only when it is a subreaper; asked once
// per process, and a refusal is not retried.
void ensure_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { (void)Zarn::Process::enable_subreaper(); });
}

// Any value other than Allowlist and Empty falls back to inheriting the environment.
Zarn::Process::EnvironmentMode effective_mode(EnvironmentMode mode) {
    switch (mode) {
        case EnvironmentMode::Allowlist:
        case EnvironmentMode::Empty: return mode;
        default: return EnvironmentMode::Inherit;
    }
}

Zarn::Process::SpawnOptions spawn_options_for(const ProcessRequest& request) {
    Zarn::Process::SpawnOptions options;
    options.executable = request.executable;
    options.args = request.args;
    options.working_directory = request.working_directory;
    options.environment.mode = effective_mode(request.env_mode);
    options.environment.allowlist = request.env_allowlist;
    options.environment.set_vars.assign(request.env_set.begin(), request.env_set.end());
    options.environment.unset = request.env_unset;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.search_path = request.search_path;
    // The wait, the reaping and the termination address the group by its id, so the child needs a
    // group apart from this process.
    options.new_process_group = true;
    options.kill_grace = milliseconds{request.kill_grace_ms};
    return options;
}

// The stdin limit stays above the input size whatever that is: 10 bytes of input give the floor of
// 4194304, while 5000000 bytes give 5000001.
Zarn::Process::CaptureLimits capture_limits_for(const ProcessRequest& request) {
    Zarn::Process::CaptureLimits limits;
    limits.max_stdout_bytes = request.max_stdout_bytes;
    limits.max_stderr_bytes = request.max_stderr_bytes;
    limits.max_line_bytes = 0;
    // The input is the caller's own and is never refused.
    limits.max_stdin_bytes = std::max<std::uint64_t>(request.stdin_data.size() + 1, kMinStdinLimit);
    limits.overflow =
        request.fail_on_output_limit ? Zarn::Process::OverflowPolicy::Fail : Zarn::Process::OverflowPolicy::Truncate;
    return limits;
}

enum class GroupReap { Reaped, NoneEnded, NoneLeft };

// One non-blocking waitpid on the group: reaped a member, none has ended, or none is left (or failed).
GroupReap reap_one(long long pgid) {
    int status = 0;
    // The negated id makes waitpid match any child of this process in that group, not just the one
    // spawned directly; WNOHANG keeps the callers' deadlines in force.
    const pid_t reaped = ::waitpid(-static_cast<pid_t>(pgid), &status, WNOHANG);
    if (reaped > 0) return GroupReap::Reaped;
    if (reaped == 0) return GroupReap::NoneEnded;
    // An interrupted call tells nothing about the group, so it counts as "none ended" and the
    // caller's polling tries again later. Other errors, such as ECHILD, end the reaping.
    return errno == EINTR ? GroupReap::NoneEnded : GroupReap::NoneLeft;
}

void reap_ended_members(long long pgid) {
    // Negating 0 would select children in this process's own group, and negating a negative id
    // would select a single process.
    if (pgid <= 0) return;
    while (reap_one(pgid) == GroupReap::Reaped) {}
}

// How the wait for the rest of the group ended.
enum class GroupOutcome { Finished, Cancelled, TimedOut, Terminate };

// Polls until the group is gone or a limit is met; cancellation is tested before the run timeout,
// and that before the group wait. The run timeout counts from `started`, the group wait from this
// call, and a value of 0 or less switches either off. With a timeout of 1000 ms and a call at 700
// ms, a group wait of 200 gives Terminate at about 900, while 500 gives TimedOut at about 1000.
GroupOutcome wait_for_group(Zarn::Process::Child& child, const ProcessRequest& request, const std::stop_token& stop,
                            Clock::time_point started) {
    const long long pgid = child.pgid();
    const Clock::time_point group_deadline = Clock::now() + milliseconds{request.group_wait_ms};
    const Clock::time_point run_deadline = started + milliseconds{request.timeout_ms};
    for (;;) {
        if (!child.process_group_alive()) break;
        // An ended but unreaped member still belongs to its group, so the group is probed again
        // after reaping.
        reap_ended_members(pgid);
        if (!child.process_group_alive()) break;
        if (stop.stop_requested()) return GroupOutcome::Cancelled;
        const Clock::time_point now = Clock::now();
        if (request.timeout_ms > 0 && now >= run_deadline) return GroupOutcome::TimedOut;
        if (request.group_wait_ms > 0 && now >= group_deadline) return GroupOutcome::Terminate;
        std::this_thread::sleep_for(kGroupPoll);  // resumes after a signal for the time left
    }
    // A member may have been started between the two probes.
    return child.process_group_alive() ? GroupOutcome::Terminate : GroupOutcome::Finished;
}

void terminate_group(Zarn::Process::Child& child, const ProcessRequest& request) {
    (void)child.terminate(milliseconds{request.kill_grace_ms});
    const long long pgid = child.pgid();
    if (pgid <= 0) return;
    // The grace is clamped so that a negative value cannot shorten the slack: 500 gives 2500 ms of
    // reaping, -1 gives 2000. Without a deadline, a member that does not end would hold the caller
    // here.
    const Clock::time_point deadline =
        Clock::now() + milliseconds{std::max<std::int64_t>(request.kill_grace_ms, 0)} + kReapSlack;
    while (Clock::now() < deadline) {
        const GroupReap step = reap_one(pgid);
        if (step == GroupReap::NoneLeft) return;
        if (step == GroupReap::NoneEnded) std::this_thread::sleep_for(kReapPoll);
    }
}

ProcessResult spawn_failure(const Result::Error& error) {
    ProcessResult result;
    result.spawn_failed = true;
    result.spawn_error = error.message;
    return result;
}

// stat follows symbolic links, so a link to a regular file qualifies; a directory is refused even
// though its execute bit is usually set.
bool is_runnable_regular_file(const fs::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// Normalisation is purely textual, so "/usr/./bin/ls" becomes "/usr/bin/ls" and symbolic links
// stay unresolved.
std::optional<fs::path> resolve_candidate(const fs::path& candidate) {
    if (!is_runnable_regular_file(candidate)) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(candidate, ec);
    if (ec) return candidate;
    return absolute.lexically_normal();
}

// A search entry as a directory: a double-quoted entry loses its quotes.
std::string_view unquoted(std::string_view entry) {
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') return entry.substr(1, entry.size() - 2);
    return entry;
}

}  // namespace

// Leftover group members killed after the group wait set no flag, so such a run can still succeed.
bool run_succeeded(const ProcessResult& result) noexcept {
    return !result.spawn_failed && result.exited && result.exit_code == 0 && !result.timed_out && !result.cancelled &&
           !result.output_truncated;
}

Result::Result<ProcessResult> run_supervised(const ProcessRequest& request, std::stop_token stop) {
    if (request.executable.empty()) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::InvalidArgument,
                                                         "run_supervised: executable path must not be empty"));
    }
    // Comes before the spawn so that orphaned descendants can become children of this process, the
    // only ones waitpid can reap.
    ensure_subreaper();

    auto spawned = Zarn::Process::spawn(spawn_options_for(request));
    // A failed spawn is returned as a successful Result with spawn_failed set, so callers must
    // look at both levels.
    if (!spawned) return spawn_failure(spawned.error());
    Zarn::Process::Child child = std::move(*spawned);

    // The exchange and the later group wait share one time budget through this start point; a
    // fresh start for the wait would let a run last up to twice its timeout.
    const Clock::time_point started = Clock::now();
    Zarn::Process::StreamCallbacks callbacks{request.on_stdout, request.on_stderr};
    const bool has_callbacks = request.on_stdout || request.on_stderr;

    auto captured = Zarn::Process::communicate_blocking(child, request.stdin_data, capture_limits_for(request),
                                                        milliseconds{std::max<std::int64_t>(request.timeout_ms, 0)},
                                                        stop, has_callbacks ? &callbacks : nullptr);
    if (!captured) {
        (void)child.terminate(milliseconds{request.kill_grace_ms});
        return Result::failure(std::move(captured).error());
    }
    Zarn::Process::CommunicateResult& capture = *captured;

    bool timed_out = capture.timed_out;
    bool cancelled = capture.cancelled;
    if (timed_out || cancelled || capture.truncated) {
        terminate_group(child, request);
    } else {
        switch (wait_for_group(child, request, stop, started)) {
            case GroupOutcome::Finished: break;
            case GroupOutcome::Cancelled:
                cancelled = true;
                terminate_group(child, request);
                break;
            case GroupOutcome::TimedOut:
                timed_out = true;
                terminate_group(child, request);
                break;
            // Neither timed_out nor cancelled is set here: the direct child's own status stands
            // although its group was cut short.
            case GroupOutcome::Terminate: terminate_group(child, request); break;
        }
    }

    ProcessResult result;
    result.exited = capture.status.exited;
    result.exit_code = capture.status.exit_code;
    result.signal_number = capture.status.signal;
    result.timed_out = timed_out;
    result.cancelled = cancelled;
    result.stdout_truncated = capture.stdout_truncated;
    result.stderr_truncated = capture.stderr_truncated;
    result.output_truncated = capture.truncated;
    result.stdout_text = std::move(capture.stdout_data);
    result.stderr_text = std::move(capture.stderr_data);
    return result;
}

// A name containing a slash or backslash is resolved against the current directory and skips the
// search. Otherwise the first runnable match wins, and a given `path_value`, even an empty one,
// replaces PATH.
std::optional<fs::path> resolve_executable(const fs::path& name, std::optional<std::string_view> path_value) {
    const std::string& text = name.native();
    if (text.empty()) return std::nullopt;
    if (name.has_root_directory() || text.find_first_of("/\\") != std::string::npos) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(name, ec);
        if (ec) return std::nullopt;
        return resolve_candidate(absolute);
    }
    std::string_view search;
    if (path_value) {
        search = *path_value;
    } else if (const char* environment = std::getenv("PATH")) {
        search = environment;
    }
    for (;;) {
        // For "/a:b:/c" this tries "/a", skips "b", then tries "/c"; there find returns npos,
        // substr takes the whole rest, and the loop ends after that entry.
        const std::size_t colon = search.find(':');
        const std::string_view directory = unquoted(search.substr(0, colon));
        // Empty and relative entries would name files in the current directory: never searched.
        if (directory.starts_with('/')) {
            if (auto found = resolve_candidate(fs::path(directory) / name)) return found;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search.remove_prefix(colon + 1);
    }
}

}  // namespace Zarn::Build::Platform
