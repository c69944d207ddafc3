// spawn: validation, PATH lookup, pipes, fork, the child's preparation and the error pipe.
#include "Zarn/System/Process/Spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "System/Process/Descriptors.hpp"
#include "System/Process/Environment.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

namespace {

using System::OwnedFd;
using System::SystemErrorCode;

// The step at which a child failed before running its program; sent through the error pipe.
enum class ChildStage : std::int32_t {
    ProcessGroup = 1,
    WorkingDirectory = 2,
    Redirect = 3,
    Exec = 4,
};

constexpr std::size_t kDisplayBytes = 256;
// The parent reports the failure from the pipe record and discards this exit status.
constexpr int kChildFailureExit = 127;

[[nodiscard]] Result::Error spawn_error(SystemErrorCode code, std::string_view message) {
    return System::make_system_error(code, message);
}

// The executable as shown in failure messages: at most 256 bytes, control bytes as spaces.
[[nodiscard]] std::string display_text(std::string_view text) {
    std::string shown(text.substr(0, kDisplayBytes));
    for (char& c : shown) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into spaces.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return shown;
}

// Builds the error for a failed stage. Only Exec gets the code ExecFailed, which run_legacy_impl
// in Run.cpp turns into exit code 127, so other stages must not use it.
[[nodiscard]] Result::Error child_stage_error(std::int32_t stage, int child_errno, std::string_view executable) {
    const std::string shown = display_text(executable);
    switch (static_cast<ChildStage>(stage)) {
        case ChildStage::Exec:
            return System::make_system_error(SystemErrorCode::ExecFailed,
                                             fmt::format("{} '{}'", "Process::spawn: exec failed", shown), child_errno);
        case ChildStage::WorkingDirectory:
            return System::errno_error(fmt::format("{} '{}'", "Process::spawn: chdir failed", shown), child_errno);
        default:
            return System::errno_error(fmt::format("{} '{}'", "Process::spawn: child setup failed", shown),
                                       child_errno);
    }
}

// PATH as the child will see it, or the calling process's own when the child gets none.
[[nodiscard]] std::optional<std::string_view> path_value(const std::vector<std::string>& environment) {
    constexpr std::string_view kPrefix = "PATH=";
    for (const auto& entry : environment) {
        // The view points into `environment`, or into getenv's string further down, so neither may
        // change while it is in use.
        if (std::string_view(entry).starts_with(kPrefix)) return std::string_view(entry).substr(kPrefix.size());
    }
    if (const char* own = std::getenv("PATH")) return std::string_view(own);
    return std::nullopt;
}

[[nodiscard]] bool is_runnable_file(const std::string& candidate) {
    struct stat info {};
    // Directories are excluded because X_OK on a directory only means that it can be searched.
    // stat follows symbolic links, so a link to a program counts.
    return ::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// Searches the absolute entries of PATH. Empty and relative entries (".", "bin") are skipped: they
// would name files relative to the working directory, which a bare command name must never run.
[[nodiscard]] std::optional<std::string> search_path(std::string_view name, std::optional<std::string_view> path) {
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        const auto colon = rest.find(':');
        // Without a further colon, `colon` is npos and substr takes the whole rest. For "ls" and
        // the PATH "/bin::bin:/usr/bin", the loop tries /bin/ls, skips the empty entry and "bin",
        // then tries /usr/bin/ls.
        const std::string_view component = rest.substr(0, colon);
        if (component.starts_with('/')) {
            std::string candidate(component);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += name;
            if (is_runnable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Everything the child needs, prepared before fork so that the child allocates nothing.
struct ChildPlan {
    // These pointers borrow from spawn's local variables. The child works on its own copy of that
    // memory after fork, so they stay valid until execve.
    const char* resolved = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_directory = nullptr;
    bool new_process_group = true;
    bool use_close_range = true;
    // -1 marks a stream without a pipe; the child then keeps the descriptor it inherited.
    int stdin_read = -1, stdin_write = -1;
    int stdout_read = -1, stdout_write = -1;
    int stderr_read = -1, stderr_write = -1;
    int error_read = -1, error_write = -1;
};

// Child side: sends the failure record, repeating after EINTR and partial writes.
void write_child_failure(int fd, ChildStage stage, int error) noexcept {
    // read_child_failure expects this same layout: two 32-bit integers, the stage and then errno,
    // 8 bytes together.
    const std::int32_t record[2] = {static_cast<std::int32_t>(stage), error};
    const auto* bytes = reinterpret_cast<const char*>(record);
    std::size_t written = 0;
    while (written < sizeof record) {
        const ssize_t n = ::write(fd, bytes + written, sizeof record - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

// Child side: puts a pipe end on its standard descriptor. An end already there only loses
// close-on-exec; a missing pipe (-1) leaves the inherited descriptor.
[[nodiscard]] bool redirect_child_fd(int& fd, int target) noexcept {
    if (fd < 0) return true;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the program
    // would start without this stream. The flag is cleared by hand instead.
    if (fd == target) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) return false;
        return (flags & FD_CLOEXEC) == 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    int rc = 0;
    do {
        // The duplicate that dup2 makes does not carry close-on-exec, so the standard descriptor
        // survives execve.
        rc = ::dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    ::close(fd);
    fd = -1;
    return true;
}

// Ends the child with _exit rather than exit, so that exit handlers and stdio buffers copied from
// the parent are not run or flushed a second time.
[[noreturn]] void fail_child(int error_fd, ChildStage stage, int error) noexcept {
    write_child_failure(error_fd, stage, error);
    ::_exit(kChildFailureExit);
}

// Closes everything from 3 up except `keep`. With keep = 7 it closes 3 to 6 and then 8 upwards.
// keep = 3 has its own branch because a range from 3 to 2 is invalid and close_range would reject
// it.
void close_inherited_descriptors(int keep, bool use_close_range) noexcept {
    bool done = false;
    if (use_close_range) {
        if (keep == 3) {
            done = ::close_range(4, ~0U, 0) == 0;
        } else if (keep > 3) {
            done = ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 &&
                   ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
        } else {
            done = ::close_range(3, ~0U, 0) == 0;
        }
    }
    // Also covers a first range that worked before the second failed: the walk simply closes what
    // is still open.
    if (!done) Detail::close_fds_from_except(keep);
}

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(ChildPlan plan) noexcept {
    // The parent's ends can sit on 0 to 2 if the parent runs with those closed, and the later
    // sweep starts at 3, so they are closed here by number.
    for (const int parent_end : {plan.error_read, plan.stdin_write, plan.stdout_read, plan.stderr_read}) {
        if (parent_end >= 0) ::close(parent_end);
    }
    int error_fd = plan.error_write;
    // An error pipe on 0 to 2 would be overwritten by the redirections below. The duplicate keeps
    // close-on-exec, which lets a successful execve close the pipe and so tell the parent that the
    // program started.
    if (error_fd <= 2) {
        const int moved = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) {
            ::close(error_fd);
            error_fd = moved;
        }
    }
    // Makes the child the leader of a new group whose id equals its pid, which is the value spawn
    // records as pgid.
    if (plan.new_process_group && ::setpgid(0, 0) != 0) fail_child(error_fd, ChildStage::ProcessGroup, errno);

    // The signal mask and ignored signals survive execve, so without this reset the program would
    // inherit the parent's choices. The loop covers the standard signals 1 to 31 and leaves out
    // the two whose action cannot be changed.
    sigset_t empty;
    sigemptyset(&empty);
    (void)pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal <= 31; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &defaults, nullptr);
    }

    if (!redirect_child_fd(plan.stdin_read, STDIN_FILENO) || !redirect_child_fd(plan.stdout_write, STDOUT_FILENO) ||
        !redirect_child_fd(plan.stderr_write, STDERR_FILENO)) {
        fail_child(error_fd, ChildStage::Redirect, errno);
    }
    // Comes after the redirections, which still need the pipe ends, and spares error_fd so that
    // the two steps below can report a failure.
    close_inherited_descriptors(error_fd, plan.use_close_range);
    // Runs before execve, so a relative executable path that contains a slash is looked up from
    // the new working directory.
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
        fail_child(error_fd, ChildStage::WorkingDirectory, errno);
    }
    ::execve(plan.resolved, plan.argv, plan.envp);
    // Reached only when execve fails, since on success it does not return.
    fail_child(error_fd, ChildStage::Exec, errno);
}

[[nodiscard]] Result::Result<std::pair<OwnedFd, OwnedFd>> make_pipe() {
    int ends[2];
    // O_CLOEXEC is set as the pipe is created, so a program started by another thread at the same
    // moment does not inherit the ends. The first of the pair is the read end, the second the
    // write end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Result::failure(
            System::make_system_error(SystemErrorCode::SpawnFailed, "Process::spawn: pipe2 failed", errno));
    }
    return std::pair{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// Reads the child's failure record: 8 bytes mean it failed, anything else that it started.
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> read_child_failure(int fd) noexcept {
    std::int32_t record[2] = {0, 0};
    // Blocks until the child has sent its record or the last write end is closed. A successful
    // execve closes the child's end, which gives 0 bytes and an empty result.
    if (Detail::read_until_full(fd, record, sizeof record) != sizeof record) return std::nullopt;
    return std::pair{record[0], record[1]};
}

// Sums argv and environment the way the kernel copies them: every string plus its terminator.
[[nodiscard]] Result::Result<void> check_payload(std::string_view resolved, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& environment) {
    // Example: "/bin/ls" counts 8, an argument "-l" counts 3 and an entry "A=b" counts 4, which
    // makes 15. A total equal to the limit still passes.
    std::uint64_t total = resolved.size() + 1;
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return Result::failure(
                spawn_error(SystemErrorCode::InvalidArgument, "Process::spawn: argument contains NUL byte"));
        }
        if (__builtin_add_overflow(total, arg.size() + 1, &total)) {
            return Result::failure(
                spawn_error(SystemErrorCode::LimitExceeded, "Process::spawn: argument size overflow"));
        }
    }
    // No NUL check is needed here: inherited entries are C strings, and build_environment_strings
    // rejects NUL in set_vars.
    for (const auto& entry : environment) {
        if (__builtin_add_overflow(total, entry.size() + 1, &total)) {
            return Result::failure(
                spawn_error(SystemErrorCode::LimitExceeded, "Process::spawn: environment size overflow"));
        }
    }
    if (total > kMaxSpawnPayloadBytes) {
        return Result::failure(spawn_error(SystemErrorCode::LimitExceeded,
                                           fmt::format("Process::spawn: argv+env payload ({} bytes) exceeds limit ({})",
                                                       total, kMaxSpawnPayloadBytes)));
    }
    return {};
}

// The pointers refer to the strings' own storage, so `strings` must not be changed or resized
// while the array is in use. execve finds the end by the closing null pointer.
[[nodiscard]] std::vector<char*> pointer_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// Starts a program and returns only once it is known whether execve worked. Checks and allocations
// come first, so bad input fails before any pipe or process exists. After fork the child goes
// through run_child, while the parent closes the child's pipe ends and waits on the error pipe. A
// failure record there becomes an error and the child is reaped; otherwise the parent's pipe ends
// move into the returned Child.
Result::Result<Child> spawn(const SpawnOptions& options) {
    const std::string& executable = options.executable.native();
    if (executable.empty()) {
        return Result::failure(
            spawn_error(SystemErrorCode::InvalidArgument, "Process::spawn: executable path cannot be empty"));
    }
    // Built before the lookup, because search_path uses the PATH that the child will get.
    auto environment = ZARN_TRY(Detail::build_environment_strings(options.environment));

    // A name no absolute PATH entry yields is reported as exec would report it, after validation.
    std::string resolved = executable;
    bool not_found = false;
    // Only a bare name is searched for. One with a slash is used as it stands, and one with a NUL
    // byte goes on to the check below.
    const bool searched =
        options.search_path && executable.find('/') == std::string::npos && executable.find('\0') == std::string::npos;
    if (searched) {
        if (auto found = search_path(executable, path_value(environment))) {
            resolved = std::move(*found);
        } else {
            not_found = true;
        }
    }
    if (resolved.find('\0') != std::string::npos) {
        return Result::failure(
            spawn_error(SystemErrorCode::InvalidArgument, "Process::spawn: executable path contains NUL byte"));
    }
    ZARN_TRY(check_payload(resolved, options.args, environment));
    if (options.working_directory) {
        const std::string& directory = options.working_directory->native();
        if (directory.empty() || directory.find('\0') != std::string::npos) {
            return Result::failure(
                spawn_error(SystemErrorCode::InvalidArgument, "Process::spawn: invalid working_directory"));
        }
    }
    if (not_found)
        return Result::failure(child_stage_error(static_cast<std::int32_t>(ChildStage::Exec), ENOENT, executable));

    std::vector<std::string> argv_strings;
    argv_strings.reserve(options.args.size() + 1);
    // argv[0] is the name as the caller gave it, not the path found through PATH.
    argv_strings.push_back(executable);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    auto argv = pointer_array(argv_strings);
    auto envp = pointer_array(environment);

    std::pair<OwnedFd, OwnedFd> stdin_pipe, stdout_pipe, stderr_pipe;
    if (options.pipe_stdin) stdin_pipe = ZARN_TRY(make_pipe());
    if (options.pipe_stdout) stdout_pipe = ZARN_TRY(make_pipe());
    if (options.pipe_stderr) stderr_pipe = ZARN_TRY(make_pipe());
    auto error_pipe = ZARN_TRY(make_pipe());

    ChildPlan plan;
    plan.resolved = resolved.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_directory = options.working_directory ? options.working_directory->c_str() : nullptr;
    plan.new_process_group = options.new_process_group;
    plan.use_close_range = !Detail::close_range_disabled_for_testing();
    plan.stdin_read = stdin_pipe.first.get();
    plan.stdin_write = stdin_pipe.second.get();
    plan.stdout_read = stdout_pipe.first.get();
    plan.stdout_write = stdout_pipe.second.get();
    plan.stderr_read = stderr_pipe.first.get();
    plan.stderr_write = stderr_pipe.second.get();
    plan.error_read = error_pipe.first.get();
    plan.error_write = error_pipe.second.get();

    // The child has only the thread that called fork, and a lock held by another thread would
    // never be released there. That is why the plan is complete by now and run_child does not
    // allocate.
    const pid_t pid = ::fork();
    if (pid < 0) {
        return Result::failure(
            System::make_system_error(SystemErrorCode::SpawnFailed, "Process::spawn: fork failed", errno));
    }
    if (pid == 0) run_child(plan);

    stdin_pipe.first = OwnedFd{};
    stdout_pipe.second = OwnedFd{};
    stderr_pipe.second = OwnedFd{};
    // Must happen before the read below: while the parent holds a write end itself, the pipe never
    // reaches its end and the read would not return.
    error_pipe.second = OwnedFd{};
    const auto failure = read_child_failure(error_pipe.first.get());
    error_pipe.first = OwnedFd{};
    if (failure) {
        stdin_pipe.second = OwnedFd{};
        stdout_pipe.first = OwnedFd{};
        stderr_pipe.first = OwnedFd{};
        int ignored = 0;
        // Reaps the failed child so that no zombie stays behind. The wait is short, because the
        // child exits right after sending its record.
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        return Result::failure(child_stage_error(failure->first, failure->second, executable));
    }

    // With a new group the child's pid is also its group id. The error pipe has already shown that
    // setpgid did not fail.
    long long pgid = pid;
    if (!options.new_process_group) pgid = ::getpgid(pid);  // -1 when it cannot be read
    Log::log(Log::Level::Debug, "Process", "spawn: '{}' pid={}", executable, pid);
    return Child(pid, pgid, options.new_process_group, std::move(stdin_pipe.second), std::move(stdout_pipe.first),
                 std::move(stderr_pipe.first), options.kill_grace);
}

}  // namespace Zarn::Process
