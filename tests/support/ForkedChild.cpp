// Forked test children and the privileges or namespaces they enter.
#include "support/ForkedChild.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

namespace Zarn::Testing {
namespace {

// Runs a function in a forked child and returns its text to the parent through a pipe, with two
// helpers for giving up privileges or shared mounts inside that child. The child writes either the
// text or a failure message and leaves with _exit. The parent closes its own write end, reads to
// end of file and only then reaps, so a long report cannot block the child for good.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "CHILD FAILED: pipe2";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "CHILD FAILED: fork";
    }
    if (pid == 0) {
        ::close(fds[0]);
        int status = 0;
        try {
            write_all(fds[1], body());
        } catch (const std::exception& error) {
            write_all(fds[1], std::string("CHILD FAILED: exception: ") + error.what());
            status = 1;
        } catch (...) {
            write_all(fds[1], "CHILD FAILED: unknown exception");
            status = 1;
        }
        ::_exit(status);  // no atexit handlers: the parent's test framework state is not ours
    }
    ::close(fds[1]);
    std::string report = read_all(fds[0]);
    ::close(fds[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A failure text the child wrote itself is passed on as it is, so an exception is not wrapped
    // twice; death by a signal is always wrapped. The number shown is the raw wait status: exit
    // code 3 appears as 768.
    if (!WIFEXITED(wait_status) || (WEXITSTATUS(wait_status) != 0 && !report.starts_with("CHILD FAILED: "))) {
        return "CHILD FAILED: status " + std::to_string(wait_status) + ": " + report;
    }
    return report;
}

bool drop_to_nobody() {
    constexpr uid_t kNobody = 65534;
    // The uid goes last, because changing the groups and the gid needs the privileges that setuid
    // gives up. A failure stops the chain but leaves earlier changes in force.
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

bool enter_private_mount_namespace() {
    // The new namespace can start with mounts still shared with the old one, so they are all made
    // private. Unsharing comes first, or the caller's original namespace would be changed.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace Zarn::Testing
