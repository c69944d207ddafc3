// Child: collecting, signalling and terminating a child process and the process group it leads.
#include "Zarn/System/Process/Child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "System/Process/Descriptors.hpp"
#include "System/Process/ProcStat.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using System::SystemErrorCode;

// Everything a handle knows about its child sits in this one block, so moving a handle moves a
// pointer and leaves the source empty. A handle starts with the child uncollected; try_wait,
// wait_blocking or terminate then stores the exit status and sets reaped together, and later calls
// answer from that record instead of asking the kernel again. Process group operations go on after
// the child is collected, because other members may outlive it. Destruction and move assignment
// both end in terminate when anything is still alive.
struct Child::State {
    long long pid = -1;
    long long pgid = -1;
    bool owns_process_group = false;
    // Starts true so that a state without a process has nothing to wait for.
    bool reaped = true;
    ExitStatus status;
    System::OwnedFd stdin_fd;
    System::OwnedFd stdout_fd;
    System::OwnedFd stderr_fd;
    milliseconds kill_grace = Child::kDefaultKillGrace;
};

ExitStatus decode_wait_status(int status) noexcept {
    ExitStatus decoded;
    // The low seven bits hold the terminating signal and the next byte holds the exit code. Exit
    // code 3 arrives as 0x0300: the low bits are 0, so exited is true and exit_code is 3.
    decoded.exited = (status & 0x7f) == 0;
    decoded.exit_code = decoded.exited ? (status >> 8) & 0xff : -1;
    const int low = status & 0x7f;
    // A raw status of 0x8b has low bits 0x0b, so signal is 11 and the core dump bit 0x80 is masked
    // off. The pattern 0x7f marks a stopped child, which neither exited nor died of a signal, so
    // it yields 0.
    decoded.signal = (low != 0 && low != 0x7f) ? low : 0;
    decoded.raw_status = status;
    return decoded;
}

namespace {

[[nodiscard]] Result::Error invalid_child(std::string_view message) {
    return System::make_system_error(SystemErrorCode::InvalidArgument, message);
}

// With WNOHANG, a result of 0 means the child exists but has not changed state. Callers read errno
// right after a negative result, so nothing may come between.
[[nodiscard]] pid_t waitpid_retrying(pid_t pid, int* status, int options) noexcept {
    pid_t result = 0;
    do {
        result = ::waitpid(pid, status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Sleeps the whole duration: a signal that interrupts the sleep does not shorten it.
void sleep_fully(milliseconds duration) noexcept {
    if (duration.count() <= 0) return;
    timespec remaining{static_cast<time_t>(duration.count() / 1000),
                       static_cast<long>(duration.count() % 1000) * 1000000L};
    // nanosleep writes the unslept time back into the same variable, so each retry sleeps only
    // what is left.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

// Reads the whole record, not only its first line: a command name may hold a newline.
[[nodiscard]] std::optional<Detail::ProcStatFields> read_proc_stat(const char* pid_text) noexcept {
    char path[64];
    const int length = std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::nullopt;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char record[4096];
    const std::size_t used = Detail::read_until_full(fd, record, sizeof record);
    ::close(fd);
    // A process can vanish between the directory listing and this read. That gives an empty
    // optional, which the scan skips like any other process that does not match.
    if (used == 0) return std::nullopt;
    return Detail::parse_proc_stat(std::string_view(record, used));
}

[[nodiscard]] bool all_digits(const char* name) noexcept {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// Whether some process of the group is neither a zombie nor dead.
[[nodiscard]] bool process_group_has_live_member(long long pgid) noexcept {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (!all_digits(entry->d_name)) continue;
        const auto fields = read_proc_stat(entry->d_name);
        // Zombies keep their group membership until their parent collects them. Counting them
        // would keep terminate waiting on processes that no longer run and that this process may
        // be unable to reap.
        if (fields && fields->process_group == pgid && fields->state != 'Z' && fields->state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Whether the signal reached the group or the child; `error` keeps the last errno met.
bool signal_target(int pid, int pgid, bool owns_group, bool reaped, int signal, int& error) noexcept {
    error = 0;
    bool group_got_it = false;
    if (owns_group && pgid > 0) {
        if (::kill(-pgid, signal) == 0) {
            group_got_it = true;
        } else {
            error = errno;
            // With EPERM or ESRCH the child can still be tried by its own pid below. Any other
            // error, such as an invalid signal number, would fail there too.
            if (error != EPERM && error != ESRCH) return false;
        }
    }
    // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
    if (pid > 0 && !reaped) {
        if (::kill(pid, signal) == 0) return true;
        error = errno;
    }
    return group_got_it;
}

}  // namespace

// The group operations apply only to a group the child was started to lead.
namespace {

// Returns 0 when there is no group to act on. Callers must test for that before negating the
// value, because kill with pid 0 addresses the caller's own group.
[[nodiscard]] int owned_group_of(long long pgid, bool owns) noexcept {
    const auto group = static_cast<int>(static_cast<pid_t>(pgid));
    return owns && group > 0 ? group : 0;
}

[[nodiscard]] bool group_is_alive(int group) noexcept {
    int rc = 0;
    do {
        // Signal 0 delivers nothing and just checks that the group exists. It also succeeds for a
        // group made up of zombies, which is why success is followed by the /proc scan.
        rc = ::kill(-group, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return process_group_has_live_member(group);
    return errno == EPERM;  // a member we may not signal still counts as alive
}

}  // namespace

Child::Child() noexcept = default;

Child::Child(long long pid, long long pgid, bool owns_process_group, System::OwnedFd stdin_fd,
             System::OwnedFd stdout_fd, System::OwnedFd stderr_fd, milliseconds kill_grace)
    : state_(std::make_unique<State>()) {
    state_->pid = pid;
    state_->pgid = pgid;
    state_->owns_process_group = owns_process_group;
    // A pid of 0 or below would make waitpid match a whole set of children, so such a handle
    // counts as already collected.
    state_->reaped = pid <= 0;
    state_->stdin_fd = std::move(stdin_fd);
    state_->stdout_fd = std::move(stdout_fd);
    state_->stderr_fd = std::move(stderr_fd);
    // A negative grace selects the default, while zero is kept and means SIGKILL follows SIGTERM
    // almost at once.
    state_->kill_grace = kill_grace.count() < 0 ? kDefaultKillGrace : kill_grace;
}

Child::Child(Child&& other) noexcept = default;

// The child held so far is terminated and collected before the new state moves in, so this can
// block for its grace period and longer. Without the self-check, assigning a handle to itself
// would kill its own child.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset_and_reap();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Dropping a handle does not detach the child: whatever still runs is terminated, and the
// destructor blocks meanwhile.
Child::~Child() { reset_and_reap(); }

bool Child::valid() const noexcept { return state_ && state_->pid > 0; }
bool Child::running() const noexcept { return valid() && !state_->reaped; }
long long Child::pid() const noexcept { return state_ ? state_->pid : -1; }
long long Child::pgid() const noexcept { return state_ ? state_->pgid : -1; }
bool Child::owns_process_group() const noexcept { return state_ && state_->owns_process_group; }
milliseconds Child::kill_grace() const noexcept { return state_ ? state_->kill_grace : kDefaultKillGrace; }
int Child::stdin_fd() const noexcept { return state_ ? state_->stdin_fd.get() : -1; }
int Child::stdout_fd() const noexcept { return state_ ? state_->stdout_fd.get() : -1; }
int Child::stderr_fd() const noexcept { return state_ ? state_->stderr_fd.get() : -1; }
// Ownership of the descriptor passes to the caller, and this handle no longer closes it.
System::OwnedFd Child::take_stdin_fd() noexcept { return state_ ? std::move(state_->stdin_fd) : System::OwnedFd{}; }
System::OwnedFd Child::take_stdout_fd() noexcept { return state_ ? std::move(state_->stdout_fd) : System::OwnedFd{}; }
System::OwnedFd Child::take_stderr_fd() noexcept { return state_ ? std::move(state_->stderr_fd) : System::OwnedFd{}; }

// Dropping the write end lets a child that reads to end of input finish, provided no other process
// holds a copy of it.
void Child::close_stdin() noexcept {
    if (state_) state_->stdin_fd = System::OwnedFd{};
}

// Can be true while running() is false: the child has been collected but a process it started is
// still in the group. Without an owned group, only the child counts.
bool Child::process_group_alive() const {
    if (!state_) return false;
    const int group = owned_group_of(state_->pgid, state_->owns_process_group);
    if (group > 0) return group_is_alive(group);
    return running();
}

Result::Result<void> Child::send_signal(int signal) {
    if (!valid()) return Result::failure(invalid_child("Process::Child::send_signal: invalid child"));
    State& s = *state_;
    const int group = owned_group_of(s.pgid, s.owns_process_group);
    const auto pid = static_cast<pid_t>(s.pid);
    // A collected child can still be signalled through its group while members live, since the
    // system does not reuse a pid that is still in use as a group id.
    if (s.reaped && !(group > 0 && group_is_alive(group))) {
        return Result::failure(
            System::make_system_error(SystemErrorCode::Busy, "Process::Child::send_signal: child already reaped"));
    }
    auto failed = [](int error_number) {
        return Result::failure(System::errno_error("Process::Child::send_signal failed", error_number));
    };
    if (group > 0) {
        if (::kill(-group, signal) == 0) {
            if (!s.reaped) (void)::kill(pid, signal);  // the group already got it; the child is a member
            return {};
        }
        const int group_error = errno;
        // If the group is gone or may not be signalled, the child alone is tried, and the error
        // reported is then the one from that second attempt.
        if ((group_error == EPERM || group_error == ESRCH) && !s.reaped) {
            if (::kill(pid, signal) == 0) return {};
            return failed(errno);
        }
        return failed(group_error);
    }
    if (::kill(pid, signal) == 0) return {};
    return failed(errno);
}

// Has three outcomes: a status once the child has exited, an empty optional while it runs, and an
// error if waitpid fails. Repeated calls after the exit return the stored status.
Result::Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!valid()) return Result::failure(invalid_child("Process::Child::try_wait: invalid child"));
    State& s = *state_;
    if (s.reaped) return std::optional<ExitStatus>{s.status};
    int raw = 0;
    const pid_t got = waitpid_retrying(static_cast<pid_t>(s.pid), &raw, WNOHANG);
    if (got == static_cast<pid_t>(s.pid)) {
        s.status = decode_wait_status(raw);
        s.reaped = true;
        return std::optional<ExitStatus>{s.status};
    }
    if (got == 0) return std::optional<ExitStatus>{};
    return Result::failure(System::errno_error("Process::Child::try_wait: waitpid failed", errno));
}

Result::Result<ExitStatus> Child::wait_blocking(milliseconds timeout, std::stop_token stop, milliseconds grace) {
    if (!valid()) return Result::failure(invalid_child("Process::Child::wait_blocking: invalid child"));
    State& s = *state_;
    if (s.reaped) return s.status;

    // With neither a deadline nor a usable stop token, nothing can end the wait early, so the
    // kernel can block until the exit. A timeout of zero or less means no time limit.
    if (timeout.count() <= 0 && !stop.stop_possible()) {
        int raw = 0;
        if (waitpid_retrying(static_cast<pid_t>(s.pid), &raw, 0) != static_cast<pid_t>(s.pid)) {
            return Result::failure(System::errno_error("Process::Child::wait_blocking: waitpid failed", errno));
        }
        s.status = decode_wait_status(raw);
        s.reaped = true;
        return s.status;
    }

    const bool has_deadline = timeout.count() > 0;
    const auto deadline = steady_clock::now() + timeout;
    constexpr milliseconds kPass{10};
    for (;;) {
        // Collecting comes before the stop and deadline checks, so a child that has already exited
        // yields its status even if the wait was cancelled or ran out meanwhile.
        auto collected = ZARN_TRY(try_wait());
        if (collected) return *collected;
        if (stop.stop_requested()) {
            ZARN_TRY(terminate(grace));
            return Result::failure(
                System::make_system_error(SystemErrorCode::Cancelled, "Process wait cancelled; child terminated"));
        }
        if (!has_deadline) {
            sleep_fully(kPass);
            continue;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            ZARN_TRY(terminate(grace));
            return Result::failure(
                System::make_system_error(SystemErrorCode::TimedOut, "Process timed out; child terminated"));
        }
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
        // Sleeps are cut to the time left. With 25 ms to go the passes are roughly 10, 10 and 5
        // ms, so the deadline is not overshot by a whole pass.
        if (remaining >= kPass) {
            sleep_fully(kPass);
        } else if (remaining.count() >= 1) {
            sleep_fully(remaining);
        }
    }
}

// Escalates in steps: collect what has already ended, send SIGTERM, poll through the grace period,
// send SIGKILL, then wait for the rest of the group. Success means the child is collected and its
// owned group has no live member. A negative grace uses the one stored in the handle.
Result::Result<ExitStatus> Child::terminate(milliseconds grace) {
    if (!valid()) return Result::failure(invalid_child("Process::Child::terminate: invalid child"));
    State& s = *state_;
    const auto pid = static_cast<pid_t>(s.pid);
    const int group = owned_group_of(s.pgid, s.owns_process_group);

    auto collect = [&] {
        if (s.reaped) return;
        int raw = 0;
        const pid_t got = waitpid_retrying(pid, &raw, WNOHANG);
        if (got == pid) {
            s.status = decode_wait_status(raw);
            s.reaped = true;
        } else if (got < 0 && errno == ECHILD) {
            s.reaped = true;  // someone else collected it; the status stays as it was
        }
    };
    // Collects every zombie of ours in the group, including orphans adopted as subreaper.
    auto drain = [&] {
        if (group <= 0) return;
        for (;;) {
            int raw = 0;
            const pid_t got = waitpid_retrying(-group, &raw, WNOHANG);
            if (got <= 0) return;
            // Waiting on the group can return the child itself. Its status must be kept here,
            // because a later waitpid on its pid would find nothing.
            if (got == pid && !s.reaped) {
                s.status = decode_wait_status(raw);
                s.reaped = true;
            }
        }
    };
    // The child's exit alone is not enough when it leads a group: survivors keep the escalation
    // going.
    auto finished = [&] { return s.reaped && (group <= 0 || !group_is_alive(group)); };
    auto send = [&](int signal) {
        int error = 0;
        (void)signal_target(pid, group, group > 0, s.reaped, signal, error);  // survivors are handled below
    };

    collect();
    drain();
    if (finished()) return s.status;
    if (grace.count() < 0) grace = s.kill_grace;

    send(SIGTERM);
    const auto grace_end = steady_clock::now() + grace;
    for (;;) {
        collect();
        drain();
        if (finished()) return s.status;
        const auto remaining = std::chrono::duration_cast<milliseconds>(grace_end - steady_clock::now());
        // With a grace of zero this breaks on the first pass, so SIGTERM is followed by one check
        // and then SIGKILL.
        if (remaining.count() < 1) break;
        sleep_fully(remaining.count() < 6 ? remaining : milliseconds{5});
    }
    collect();
    drain();
    if (finished()) return s.status;

    send(SIGKILL);
    if (!s.reaped) {
        int raw = 0;
        // This wait may block, because SIGKILL cannot be caught or ignored. ECHILD means the child
        // was collected elsewhere, so the stored status is returned unchanged.
        const pid_t got = waitpid_retrying(pid, &raw, 0);
        if (got == pid) {
            s.status = decode_wait_status(raw);
        } else if (errno != ECHILD) {
            return Result::failure(System::errno_error("Process::Child::terminate: final waitpid failed", errno));
        }
        s.reaped = true;
    }
    if (group <= 0) return s.status;

    // Members that are not our children cannot be waited for, so the group is polled for up to
    // five seconds. The signal is repeated on each pass to reach processes forked since the last
    // one.
    const auto give_up = steady_clock::now() + std::chrono::seconds{5};
    for (;;) {
        drain();
        if (!group_is_alive(group)) return s.status;
        if (steady_clock::now() >= give_up) {
            return Result::failure(System::make_system_error(
                SystemErrorCode::TimedOut,
                "Process::Child::terminate: process group members failed to exit after SIGKILL"));
        }
        send(SIGKILL);
        sleep_fully(milliseconds{1});
    }
}

void Child::reset_and_reap() noexcept {
    if (!state_) return;
    State& s = *state_;
    // The pipes close before terminate runs, so a child blocked on one of them wakes with end of
    // input or a write error and can use the grace period to exit.
    s.stdin_fd = System::OwnedFd{};
    s.stdout_fd = System::OwnedFd{};
    s.stderr_fd = System::OwnedFd{};
    if (s.pid > 0) {
        const int group = owned_group_of(s.pgid, s.owns_process_group);
        if (!s.reaped || (group > 0 && group_is_alive(group))) {
            try {
                (void)terminate(s.kill_grace);  // nobody is left to report to
            } catch (...) {
                // Only an allocation failure can land here; the handle is emptied regardless.
            }
        }
    }
    // Clearing the pid makes valid() false, so a second call finds nothing to terminate.
    s.pid = -1;
    s.pgid = -1;
    s.owns_process_group = false;
    s.reaped = true;
}

}  // namespace Zarn::Process
