// run_forked and collect_child: a child process, its exit code and its output collected by the parent.
#include "support/Forked.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ZarnTest {

// Runs a check in a forked child and brings back its exit code and stderr text. run_forked points
// the child's stderr at a pipe and leaves reading and reaping to collect_child; forked_failure is
// what a failing check calls inside the child.
int forked_failure(int line, const std::string& text) {
    std::fprintf(stderr, "%d: %s\n", line, text.c_str());
    std::fflush(stderr);
    return line % 250 + 1;
}

int collect_child(pid_t pid, int read_fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(read_fd);
    int status = 0;
    // Reaped only after end of file: a child blocked on a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ForkedOutcome run_forked(const std::function<int()>& check) {
    ForkedOutcome outcome;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        outcome.diagnostics = "pipe2 failed";
        return outcome;
    }
    // Empties the stdio buffers first, or the child would inherit pending output and write it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        outcome.diagnostics = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        // When the pipe already sits on descriptor 2, dup2 changes nothing and closing it would
        // lose stderr.
        if (pipe_fds[1] != STDERR_FILENO) ::close(pipe_fds[1]);
        const int code = check();
        // _exit does not flush stdio, so buffered output has to go out here.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    outcome.exit_code = collect_child(pid, pipe_fds[0], outcome.diagnostics);
    return outcome;
}

}  // namespace ZarnTest
