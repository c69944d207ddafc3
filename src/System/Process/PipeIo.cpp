// Pipe writes without SIGPIPE, line splitting and line-length counting.
#include "System/Process/PipeIo.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace Zarn::Process::Detail {

// Writes to pipes without letting SIGPIPE reach the process, and cuts received text into lines or
// measures their length. The write blocks the signal in the calling thread, takes back a SIGPIPE
// it caused and then restores the mask. The two line functions keep no state of their own: the
// caller holds `offset` or `running` and passes it in again with the next data.
ssize_t write_pipe_nosigpipe(int fd, const void* data, std::size_t length, int& error) noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
    const bool was_blocked = masked && sigismember(&previous, SIGPIPE) == 1;

    error = 0;
    ssize_t written = 0;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    // Saved at once, because the signal calls below can change errno.
    if (written < 0) error = errno;

    // Only a SIGPIPE that this write raised is ours to consume.
    if (written < 0 && error == EPIPE && !was_pending && !was_blocked) {
        // The zero time-out takes the pending signal without waiting. This must come before the
        // mask is restored, or SIGPIPE would be delivered there.
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {}
    }
    if (masked && !was_blocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void emit_lines_from_offset(const std::string& buffer, std::size_t& offset, const LineCallback& callback, bool final) {
    if (!callback) {
        offset = buffer.size();
        return;
    }
    while (offset < buffer.size()) {
        const auto newline = buffer.find('\n', offset);
        if (newline == std::string::npos) {
            if (final) {
                const std::string_view rest(buffer.data() + offset, buffer.size() - offset);
                offset = buffer.size();
                callback(rest);
            }
            return;
        }
        std::string_view line(buffer.data() + offset, newline - offset);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Moved on before the callback runs, so a callback that throws does not get the same line
        // again. For "a\r\nb" the callback gets "a" and the offset becomes 3; "b" waits for its
        // newline or for `final`.
        offset = newline + 1;
        callback(line);
    }
}

std::uint64_t count_line_overruns(std::string_view chunk, std::uint64_t max_line_bytes,
                                  std::uint64_t& running) noexcept {
    if (max_line_bytes == 0) return 0;
    std::uint64_t overruns = 0;
    for (const char c : chunk) {
        if (c == '\n') {
            running = 0;
        } else if (++running > max_line_bytes) {
            ++overruns;
        }
    }
    return overruns;
}

}  // namespace Zarn::Process::Detail
