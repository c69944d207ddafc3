// communicate_blocking: one poll loop over the three pipes, then the wait for the exit.
#include "Zarn/System/Process/Communicate.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "System/Process/Descriptors.hpp"
#include "System/Process/PipeIo.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using System::SystemErrorCode;

constexpr std::size_t kReadChunk = 8192;
// A stop token cannot wake poll, so this bounds how long a stop request can go unnoticed while the
// pipes are quiet.
constexpr milliseconds kStopSlice{25};
constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

// Binds one output pipe to its limit and to the fields of the result it fills. The pointers refer
// into the Exchange and the caller's callbacks, so both must outlive it.
struct OutputStream {
    const char* name;
    int fd = -1;
    std::uint64_t limit = 0;
    std::string* data = nullptr;
    bool* truncated = nullptr;
    const std::function<void(std::string_view)>* callback = nullptr;
    // Carried from chunk to chunk, so a line split over two reads is still measured as one line.
    std::uint64_t line_length = 0;
    // Offset into data up to which lines have been handed out.
    std::size_t emitted = 0;
    bool finished = false;
};

enum class LimitFailure { None, Output, Line };

struct Exchange {
    CaptureLimits limits;
    bool fail_on_overrun = true;
    CommunicateResult result;
    LimitFailure failure = LimitFailure::None;
    const OutputStream* failed_stream = nullptr;
};

// Works on the stored text rather than the raw chunk, so bytes dropped by a limit do not reach the
// callback. The final call comes once, after the loop, for text still pending.
void emit(OutputStream& stream, bool final) {
    static const std::function<void(std::string_view)> kNone;
    Detail::emit_lines_from_offset(*stream.data, stream.emitted, stream.callback ? *stream.callback : kNone, final);
}

// Keeps one chunk within the stream's limits; false when a limit failure ends the exchange.
bool keep_chunk(Exchange& exchange, OutputStream& stream, std::string_view chunk) {
    // The line check runs before anything is stored. Under the failing policy the offending chunk
    // is left out entirely; otherwise the stream is flagged as truncated but the long line is
    // still kept, up to the output limit.
    if (Detail::count_line_overruns(chunk, exchange.limits.max_line_bytes, stream.line_length) > 0) {
        if (exchange.fail_on_overrun) {
            exchange.failure = LimitFailure::Line;
            exchange.failed_stream = &stream;
            return false;
        }
        *stream.truncated = true;
        exchange.result.truncated = true;
    }
    std::string& data = *stream.data;
    // With a limit of 10 and 8 bytes stored, room is 2: a 5-byte chunk adds 2 bytes and marks
    // truncation, while a 2-byte chunk fits exactly and is no overrun. The first test keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t room = data.size() >= stream.limit ? 0 : stream.limit - data.size();
    if (chunk.size() > room) {
        data.append(chunk.substr(0, room));
        *stream.truncated = true;
        exchange.result.truncated = true;
        if (exchange.fail_on_overrun) {
            exchange.failure = LimitFailure::Output;
            exchange.failed_stream = &stream;
            return false;
        }
    } else {
        data.append(chunk);
    }
    return true;
}

// Reads a ready output pipe until it would block or ends. A child that keeps its pipe full would
// never let it block, so `should_yield` (deadline or stop reached) is asked between reads and hands
// control back to the loop, which reports it.
template <typename Yield>
bool drain_output(Exchange& exchange, OutputStream& stream, short revents, bool with_callbacks,
                  const Yield& should_yield) {
    char buffer[kReadChunk];
    for (bool first = true;; first = false) {
        // The first read is exempt, so a pipe that poll reported as ready makes progress on each
        // pass.
        if (!first && should_yield()) return true;
        ssize_t got = 0;
        do {
            got = ::read(stream.fd, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        // End of file and a hard read error both end the stream; output captured so far is kept
        // and no error is raised.
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
            stream.finished = true;
            return true;
        }
        if (got < 0) {
            // An empty pipe whose writers are gone will bring no more data. Leaving it in the poll
            // set would make poll return at once on every pass.
            if ((revents & kErrorEvents) != 0) stream.finished = true;
            return true;
        }
        if (!keep_chunk(exchange, stream, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
        if (with_callbacks) emit(stream, false);
    }
    return true;
}

// The payload is a view of the caller's data, and written marks where the next attempt resumes
// after a full pipe.
struct StdinFeed {
    std::string_view payload;
    std::size_t written = 0;
    bool finished = false;
};

void feed_stdin(Child& child, StdinFeed& feed, short revents) {
    // An error without POLLOUT means nothing can be written any more. If both are set, the write
    // is attempted and its own result decides.
    if ((revents & kErrorEvents) != 0 && (revents & POLLOUT) == 0) {
        child.close_stdin();
        feed.finished = true;
        return;
    }
    while (feed.written < feed.payload.size()) {
        int error = 0;
        const ssize_t n = Detail::write_pipe_nosigpipe(child.stdin_fd(), feed.payload.data() + feed.written,
                                                       feed.payload.size() - feed.written, error);
        if (n > 0) {
            feed.written += static_cast<std::size_t>(n);
            continue;
        }
        // The pipe is full. If 65536 of 100000 bytes went in, written stays at 65536 and the next
        // POLLOUT continues from there.
        if (n < 0 && error == EAGAIN) return;
        // The child stopped reading (EPIPE or the like): the rest is dropped.
        child.close_stdin();
        feed.finished = true;
        return;
    }
    // Closing after the last byte signals end of input; a child that reads until then would
    // otherwise wait forever.
    child.close_stdin();
    feed.finished = true;
}

// Returns -1 for an unlimited wait, otherwise the smaller of the time left and the stop slice.
// With a usable stop token, 400 ms left gives 25 and 10 ms left gives 10. Less than a millisecond
// left counts as expired, which avoids spinning on zero timeouts.
[[nodiscard]] int poll_timeout(bool has_deadline, steady_clock::time_point deadline, const std::stop_token& stop,
                               bool& expired) {
    int timeout = -1;
    if (has_deadline) {
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (remaining.count() < 1) {
            expired = true;
            return 0;
        }
        timeout = remaining.count() > INT_MAX ? INT_MAX : static_cast<int>(remaining.count());
    }
    if (stop.stop_possible() && (timeout < 0 || timeout > kStopSlice.count()))
        timeout = static_cast<int>(kStopSlice.count());
    return timeout;
}

[[nodiscard]] Result::Error limit_error(const Exchange& exchange) {
    const auto& stream = *exchange.failed_stream;
    if (exchange.failure == LimitFailure::Line) {
        return System::make_system_error(
            SystemErrorCode::LineLimitExceeded,
            fmt::format("Process {} line exceeded max_line_bytes ({})", stream.name, exchange.limits.max_line_bytes));
    }
    return System::make_system_error(
        SystemErrorCode::OutputLimitExceeded,
        fmt::format("Process {} output exceeded limit ({} bytes)", stream.name, stream.limit));
}

}  // namespace

// Feeds stdin and drains both outputs in one loop so that neither side can block the other, then
// closes the pipes and waits for the exit. Timeout and cancellation are reported as flags in a
// successful result that keeps the partial output, while a limit overrun under the failing policy
// is an error. One deadline covers both the exchange and the wait.
Result::Result<CommunicateResult> communicate_blocking(Child& child, std::string_view stdin_data, CaptureLimits limits,
                                                       milliseconds timeout, std::stop_token stop,
                                                       const StreamCallbacks* callbacks) {
    if (!child.valid()) {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         "Process::communicate_blocking: invalid child"));
    }
    if (stdin_data.size() > limits.max_stdin_bytes) {
        return Result::failure(
            System::make_system_error(SystemErrorCode::LimitExceeded,
                                      fmt::format("Process::communicate_blocking: stdin ({} bytes) exceeds limit ({})",
                                                  stdin_data.size(), limits.max_stdin_bytes)));
    }

    Exchange exchange;
    exchange.limits = limits;
    exchange.fail_on_overrun = limits.overflow == OverflowPolicy::Fail;
    CommunicateResult& result = exchange.result;

    StdinFeed feed{stdin_data};
    if (child.stdin_fd() >= 0) {
        if (stdin_data.empty()) {
            child.close_stdin();
        } else {
            // A blocking write larger than the free space would hang here while the child hangs on
            // its own full stdout, and neither would move again.
            Detail::set_nonblock(child.stdin_fd());
        }
    }
    feed.finished = stdin_data.empty() || child.stdin_fd() < 0;

    std::array<OutputStream, 2> outputs{
        OutputStream{"stdout", child.stdout_fd(), limits.max_stdout_bytes, &result.stdout_data,
                     &result.stdout_truncated, callbacks ? &callbacks->on_stdout : nullptr},
        OutputStream{"stderr", child.stderr_fd(), limits.max_stderr_bytes, &result.stderr_data,
                     &result.stderr_truncated, callbacks ? &callbacks->on_stderr : nullptr},
    };
    for (auto& stream : outputs) {
        if (stream.fd >= 0) Detail::set_nonblock(stream.fd);
        stream.finished = stream.fd < 0;
    }

    const bool has_deadline = timeout.count() > 0;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // The loop ends when the pipes close, not when the child exits. A process that inherited
        // an output pipe keeps it open and the loop running.
        if (feed.finished && outputs[0].finished && outputs[1].finished) break;
        // Stop is checked before the deadline, so when both have occurred the result says
        // cancelled.
        if (stop.stop_requested()) {
            result.cancelled = true;
            break;
        }
        if (has_deadline && steady_clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::array<pollfd, 3> entries{};
        std::array<OutputStream*, 3> streams{};
        nfds_t count = 0;
        if (!feed.finished && child.stdin_fd() >= 0) entries[count++] = {child.stdin_fd(), POLLOUT, 0};
        for (auto& stream : outputs) {
            if (stream.finished || stream.fd < 0) continue;
            // The stdin entry leaves its slot null, which is how the dispatch below tells it from
            // the outputs. The set is rebuilt on each pass because finished pipes drop out.
            streams[count] = &stream;
            entries[count++] = {stream.fd, POLLIN, 0};
        }
        bool expired = false;
        const int slice = poll_timeout(has_deadline, deadline, stop, expired);
        if (expired) {
            result.timed_out = true;
            break;
        }
        const int ready = ::poll(entries.data(), count, slice);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Result::failure(System::errno_error("Process::communicate_blocking: poll failed", errno));
        if (ready == 0) continue;
        auto should_yield = [&] { return stop.stop_requested() || (has_deadline && steady_clock::now() >= deadline); };
        bool keep_going = true;
        for (nfds_t i = 0; i < count && keep_going; ++i) {
            if (entries[i].revents == 0) continue;
            if (streams[i] == nullptr) {
                feed_stdin(child, feed, entries[i].revents);
            } else {
                keep_going =
                    drain_output(exchange, *streams[i], entries[i].revents, callbacks != nullptr, should_yield);
            }
        }
        if (!keep_going) break;
    }

    if (callbacks != nullptr) {
        for (auto& stream : outputs) emit(stream, true);
    }
    // All pipes close before any wait. A child still writing then gets a broken pipe instead of
    // blocking on a full one that nobody reads.
    child.close_stdin();
    (void)child.take_stdout_fd();  // dropped handles close the descriptors
    (void)child.take_stderr_fd();

    if (exchange.failure != LimitFailure::None) {
        (void)child.terminate(milliseconds{-1});  // the limit error is what the caller needs to hear
        return Result::failure(limit_error(exchange));
    }
    if (result.timed_out || result.cancelled) {
        result.status = ZARN_TRY(child.terminate(milliseconds{-1}));
        // The name result is a reference into exchange, so a plain return would copy the captured
        // output.
        return std::move(result);
    }

    milliseconds wait_timeout{0};
    if (has_deadline) {
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        // wait_blocking takes zero as no limit, so a used-up deadline is passed on as 1 ms. With
        // 250 ms left, 250 is passed.
        wait_timeout = remaining.count() < 2 ? milliseconds{1} : remaining;
    }
    auto waited = child.wait_blocking(wait_timeout, stop, milliseconds{-1});
    if (waited) {
        result.status = *waited;
        return std::move(result);
    }
    const auto kind = waited.error().kind;
    if (kind != Result::ErrorKind::Timeout && kind != Result::ErrorKind::Cancelled)
        return Result::failure(waited.error());
    (kind == Result::ErrorKind::Timeout ? result.timed_out : result.cancelled) = true;
    // On timeout or cancellation wait_blocking has already terminated the child, so this picks up
    // the status recorded then.
    if (auto recorded = child.try_wait(); recorded && recorded->has_value()) result.status = **recorded;
    return std::move(result);
}

}  // namespace Zarn::Process
