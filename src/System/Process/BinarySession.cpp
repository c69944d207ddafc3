// BinarySession: bounded stream buffers filled by a poll step that every blocking operation runs.
#include "Zarn/System/Process/BinarySession.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "System/Process/Descriptors.hpp"
#include "System/Process/PipeIo.hpp"
#include "Zarn/System/Process/Spawn.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Process {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using System::OwnedFd;
using System::SystemErrorCode;

// Size of one read and of the stack buffer that takes it. At kMaxFillReads reads, one fill takes
// at most 16 * 8192 = 131072 bytes from a stream.
constexpr std::size_t kScratchBytes = 8192;
// A child that writes without pause must not hold one fill past the caller's time-out or stop
// request: after this many reads the step returns to the loop that checks them.
constexpr int kMaxFillReads = 16;
// Consumed bytes at the front of a buffer are not erased below this count, so small reads do not
// shift the rest of the string every time.
constexpr std::size_t kCompactAfter = 65536;
// Upper bound on one poll in the read and write loops, and so on how long a stop request can go
// unnoticed while the pipes are quiet.
constexpr int kReadWriteSliceMs = 25;
// Shorter than the read and write slice because poll watches the pipes and not the exit of the
// child, which wait() has to ask for between polls.
constexpr int kWaitSliceMs = 5;
// poll reports these without their being requested, so the entries ask only for POLLIN or POLLOUT
// and the results are tested against this mask.
constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

// One output pipe with its buffer. Bytes before `position` were already handed out and those from
// it on are unread; `position` stays at or below data.size(). `limit` bounds the unread part, not
// data.size(), which may also hold consumed bytes awaiting compaction.
struct Stream {
    OwnedFd fd;
    std::string data;
    std::size_t position = 0;
    // No more bytes will be read from the pipe. Unread bytes may still be buffered, so this alone
    // does not mean that the caller has seen everything.
    bool ended = false;
    // Set once bytes were dropped, which happens only in discard mode, and not cleared afterwards.
    bool overflowed = false;
    std::uint64_t limit = 1;

    [[nodiscard]] std::size_t unread() const { return data.size() - position; }
};

void sleep_for(steady_clock::duration duration) {
    if (duration <= steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500000000 ns.
    timespec remaining{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // A signal ends nanosleep early and leaves the rest in `remaining`, so the next call sleeps
    // only what is still due.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

// The poll slice for one pass of a read or write loop: empty once the deadline is reached. The
// last sub-millisecond is slept out rather than spun, so the time-out still comes on time.
[[nodiscard]] std::optional<int> next_slice(bool has_deadline, steady_clock::time_point deadline, int cap) {
    if (!has_deadline) return cap;
    auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
    if (remaining.count() < 1) {
        sleep_for(deadline - now);
        return std::nullopt;
    }
    // Rounded down to whole milliseconds, so the poll does not run past the deadline: with a cap
    // of 25, 80 ms left gives 25 and 7.9 ms left gives 7.
    return static_cast<int>(std::min<long long>(remaining.count(), cap));
}

[[nodiscard]] SessionIoFailure io_failure(std::int32_t reason, SystemErrorCode code, std::string_view message,
                                          std::uint64_t bytes = 0, bool ended = false) {
    return SessionIoFailure{bytes, ended, reason, System::make_system_error(code, message)};
}

}  // namespace

// State behind the session, held by pointer so that a move transfers it whole. The descriptors are
// taken out of `child`, which lets a pipe be closed while the child is still tracked.
struct BinarySession::Impl {
    Child child;
    OwnedFd stdin_fd;
    Stream out;
    Stream err;
    bool stdin_closed = false;
    bool discard = false;
    // Meaningful only while `status_known` is true; results carry a default ExitStatus until then.
    ExitStatus status;
    bool status_known = false;

    void record(const ExitStatus& collected) {
        status = collected;
        status_known = true;
    }

    // Closes the pipes first, so that a child reading stdin sees its end before any signal.
    void release() noexcept {
        err.fd = OwnedFd{};
        out.fd = OwnedFd{};
        stdin_fd = OwnedFd{};
        child.reset_and_reap();
    }
};

// Outcome of one poll step. `reason` 0 means no failure, and only otherwise does `error` hold one.
// `idle` means there was nothing to poll and no time was spent waiting. Bytes may have been
// buffered or written even when a failure is reported.
struct BinarySession::PollFillResult {
    bool stdin_lost = false;
    bool idle = false;
    std::int32_t reason = 0;
    Result::Error error;
};

namespace {

// Reads a ready stream into its buffer. The stream ends only when read returns 0 (or fails), or on
// POLLERR/POLLNVAL with nothing left to read: a hang-up while the buffer is full leaves the rest of
// the pipe to be read once the owner has made room.
void fill_stream(Stream& stream, short revents, bool discard, std::int32_t& reason, Result::Error& error) {
    if ((revents & (POLLIN | kErrorEvents)) == 0) return;
    char scratch[kScratchBytes];
    bool drained = false;
    for (int reads = 0; reads < kMaxFillReads; ++reads) {
        const std::uint64_t unread = stream.unread();
        // With a limit of 10000 and 9000 unread, room is 1000. Without discard only 1000 bytes are
        // requested and the rest waits in the pipe; with discard up to 8192 are read, 1000 kept,
        // and the stream is marked overflowed.
        const std::uint64_t room = unread >= stream.limit ? 0 : stream.limit - unread;
        if (room == 0 && !discard) return;
        const std::size_t want =
            discard ? kScratchBytes : static_cast<std::size_t>(std::min<std::uint64_t>(room, kScratchBytes));
        ssize_t got = 0;
        do {
            got = ::read(stream.fd.get(), scratch, want);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            stream.ended = true;
            return;
        }
        if (got < 0) {
            if (errno == EAGAIN) {
                drained = true;
                break;
            }
            const int read_errno = errno;
            stream.ended = true;
            // Both streams report into the same pair during one step, so the first failure is kept
            // and a later one only ends its own stream.
            if (reason == 0) {
                reason = ReasonSystem;
                error = System::errno_error("Process::BinarySession: read failed", read_errno);
            }
            return;
        }
        // Everything was consumed, so the buffer restarts at the front instead of growing behind
        // bytes that were already handed out.
        if (stream.position == stream.data.size()) {
            stream.data.clear();
            stream.position = 0;
        }
        const auto count = static_cast<std::uint64_t>(got);
        if (count > room) stream.overflowed = true;
        stream.data.append(scratch, static_cast<std::size_t>(std::min(count, room)));
    }
    // The pipe is empty and in error. Left open, it would make every later poll return at once and
    // turn the callers' loops into a spin.
    if (drained && (revents & (POLLERR | POLLNVAL)) != 0) stream.ended = true;
}

// A full stream is left out unless discarding: its pipe would stay readable and poll would return
// at once without progress. Not reading it also holds the child back once the pipe itself fills.
[[nodiscard]] bool pollable(const Stream& stream, bool discard) {
    return !stream.ended && stream.fd.valid() && (discard || stream.unread() < stream.limit);
}

}  // namespace

Result::Result<BinarySession> BinarySession::spawn(const SpawnOptions& options, BinarySessionOptions session_options) {
    auto child = ZARN_TRY(Process::spawn(options));
    return BinarySession(std::move(child), session_options);
}

// Takes the pipe ends over from the child. A stream that was not piped starts out as ended, and a
// missing stdin as closed, so a read reports the end at once instead of waiting for data that
// cannot come.
BinarySession::BinarySession(Child child, BinarySessionOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.child = std::move(child);
    s.stdin_fd = s.child.take_stdin_fd();
    s.out.fd = s.child.take_stdout_fd();
    s.err.fd = s.child.take_stderr_fd();
    s.stdin_closed = !s.stdin_fd.valid();
    s.out.ended = !s.out.fd.valid();
    s.err.ended = !s.err.fd.valid();
    // The fill and write loops run until EAGAIN. On a blocking descriptor they would hang there,
    // past any time-out or stop request.
    for (const OwnedFd* fd : {&s.stdin_fd, &s.out.fd, &s.err.fd}) {
        if (fd->valid()) Detail::set_nonblock(fd->get());
    }
    // A limit of 0 would make an empty buffer count as full: without discard the stream would not
    // be polled, and its end would never be noticed.
    s.out.limit = std::max<std::uint64_t>(options.max_stdout_buffer_bytes, 1);
    s.err.limit = std::max<std::uint64_t>(options.max_stderr_buffer_bytes, 1);
    s.discard = options.discard_when_full;
}

// The source is left without an Impl, so valid() turns false for it and its reads, writes and
// waits fail as an invalid session.
BinarySession::BinarySession(BinarySession&& other) noexcept = default;

BinarySession& BinarySession::operator=(BinarySession&& other) noexcept {
    // Without this test a self-move would close the session's own pipes and reset its child.
    if (this != &other) {
        if (impl_) impl_->release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

BinarySession::~BinarySession() {
    if (impl_) impl_->release();
}

bool BinarySession::valid() const noexcept { return impl_ && impl_->child.valid(); }

// The step shared by writing, reading and waiting: it polls once, pushes stdin data from `offset`
// on and fills both output buffers. Serving all pipes together keeps a child that is blocked on
// one of them from stalling work on another. Callers must have checked valid(), as impl_ is used
// unchecked.
BinarySession::PollFillResult BinarySession::poll_fill(int timeout_ms, std::span<const std::byte> stdin_data,
                                                       std::size_t& offset, bool discard) {
    Impl& s = *impl_;
    PollFillResult result;
    std::array<pollfd, 3> entries{};
    // Runs parallel to `entries`; a null pointer marks the stdin entry.
    std::array<Stream*, 3> streams{};
    nfds_t count = 0;
    const bool writing = offset < stdin_data.size() && !s.stdin_closed && s.stdin_fd.valid();
    if (writing) entries[count++] = {s.stdin_fd.get(), POLLOUT, 0};
    for (Stream* stream : {&s.out, &s.err}) {
        if (!pollable(*stream, discard)) continue;
        streams[count] = stream;
        entries[count++] = {stream->fd.get(), POLLIN, 0};
    }
    if (count == 0) {
        result.idle = true;
        return result;
    }
    const int ready = ::poll(entries.data(), count, timeout_ms);
    if (ready < 0 && errno != EINTR) {
        result.reason = ReasonSystem;
        result.error = System::errno_error("Process::BinarySession: poll failed", errno);
        return result;
    }
    // A time-out or an interrupting signal is not a failure. The empty result sends the caller
    // back to its own stop and deadline checks.
    if (ready <= 0) return result;

    for (nfds_t i = 0; i < count; ++i) {
        const short revents = entries[i].revents;
        if (streams[i] != nullptr) {
            fill_stream(*streams[i], revents, discard, result.reason, result.error);
            continue;
        }
        // An error event without POLLOUT means the reader is gone. If POLLOUT is set as well, the
        // write below decides.
        bool lost = (revents & POLLOUT) == 0 && (revents & kErrorEvents) != 0;
        while ((revents & POLLOUT) != 0 && offset < stdin_data.size()) {
            int error = 0;
            const ssize_t n = Detail::write_pipe_nosigpipe(s.stdin_fd.get(), stdin_data.data() + offset,
                                                           stdin_data.size() - offset, error);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            // EAGAIN only means that the pipe is full. If it takes 65536 of 100000 bytes, `offset`
            // stays at 65536 and the next step goes on from there.
            lost = n < 0 && error != EAGAIN;
            break;
        }
        if (lost) {
            s.stdin_fd = OwnedFd{};
            s.stdin_closed = true;
            result.stdin_lost = true;
        }
    }
    return result;
}

SessionIo BinarySession::write_stdin(std::span<const std::byte> data, milliseconds timeout, std::stop_token stop) {
    if (!valid()) {
        return std::unexpected(io_failure(ReasonClosed, SystemErrorCode::InvalidArgument,
                                          "Process::BinarySession::write_stdin: invalid session"));
    }
    Impl& s = *impl_;
    auto success = [&](std::uint64_t bytes) {
        return SessionIoResult{bytes, false, s.status_known, false, s.status_known ? s.status : ExitStatus{}};
    };
    // Tested before the state of stdin, so an empty write succeeds even after stdin was closed.
    if (data.empty()) return success(0);
    if (s.stdin_closed || !s.stdin_fd.valid()) {
        return std::unexpected(
            io_failure(ReasonClosed, SystemErrorCode::Busy, "Process::BinarySession::write_stdin: stdin is closed"));
    }
    // A time-out of zero or less means no limit; `deadline` is then not consulted.
    const bool has_deadline = timeout.count() > 0;
    const auto deadline = steady_clock::now() + timeout;
    std::size_t offset = 0;
    while (offset < data.size()) {
        if (stop.stop_requested()) {
            return std::unexpected(io_failure(ReasonCancelled, SystemErrorCode::Cancelled,
                                              "Process::BinarySession::write_stdin: cancelled", offset));
        }
        const auto slice = next_slice(has_deadline, deadline, kReadWriteSliceMs);
        if (!slice) {
            return std::unexpected(io_failure(ReasonTimedOut, SystemErrorCode::TimedOut,
                                              "Process::BinarySession::write_stdin: timed out", offset));
        }
        // Discard is off here whatever the session option says, so output that does not fit stays
        // in the pipe during a write and is not dropped.
        auto pumped = poll_fill(*slice, data, offset, false);
        // This can also be a failed read on an output stream. `offset` tells the caller how many
        // bytes the pipe had accepted by then.
        if (pumped.reason != 0)
            return std::unexpected(SessionIoFailure{offset, false, pumped.reason, std::move(pumped.error)});
        if (pumped.stdin_lost) {
            return std::unexpected(io_failure(ReasonClosed, SystemErrorCode::Busy,
                                              "Process::BinarySession::write_stdin: child closed stdin", offset));
        }
        if (pumped.idle) return success(offset);
    }
    return success(data.size());
}

SessionIo BinarySession::read_stdout(std::span<std::byte> destination, milliseconds timeout, std::stop_token stop) {
    return read_stream(destination, timeout, std::move(stop), true);
}

SessionIo BinarySession::read_stderr(std::span<std::byte> destination, milliseconds timeout, std::stop_token stop) {
    return read_stream(destination, timeout, std::move(stop), false);
}

// Returns as soon as some bytes are buffered, without waiting to fill `destination`. While it
// waits, the other stream is buffered too, so a child blocked on stderr can go on while the caller
// reads stdout.
SessionIo BinarySession::read_stream(std::span<std::byte> destination, milliseconds timeout, std::stop_token stop,
                                     bool is_stdout) {
    if (!valid()) {
        return std::unexpected(
            io_failure(ReasonClosed, SystemErrorCode::InvalidArgument, "Process::BinarySession: invalid session"));
    }
    Impl& s = *impl_;
    Stream& stream = is_stdout ? s.out : s.err;
    if (destination.empty())
        return SessionIoResult{0, false, s.status_known, stream.overflowed, s.status_known ? s.status : ExitStatus{}};

    const bool has_deadline = timeout.count() > 0;
    const auto deadline = steady_clock::now() + timeout;
    std::size_t no_stdin = 0;
    // Buffered bytes or a known end skip the loop, so they are delivered even if a stop was
    // requested.
    while (stream.unread() == 0 && !stream.ended) {
        if (stop.stop_requested()) {
            return std::unexpected(io_failure(ReasonCancelled, SystemErrorCode::Cancelled,
                                              "Process::BinarySession: read cancelled", 0, stream.ended));
        }
        const auto slice = next_slice(has_deadline, deadline, kReadWriteSliceMs);
        if (!slice) {
            return std::unexpected(io_failure(ReasonTimedOut, SystemErrorCode::TimedOut,
                                              "Process::BinarySession: read timed out", 0, stream.ended));
        }
        auto pumped = poll_fill(*slice, {}, no_stdin, s.discard);
        if (pumped.reason != 0)
            return std::unexpected(SessionIoFailure{0, stream.ended, pumped.reason, std::move(pumped.error)});
        if (pumped.idle) break;
    }

    // Buffered bytes go out with the end flag false even when the stream has ended; the end is
    // reported by a later read that finds the buffer empty.
    if (stream.unread() > 0) {
        const std::size_t count = std::min(destination.size(), stream.unread());
        std::memcpy(destination.data(), stream.data.data() + stream.position, count);
        stream.position += count;
        if (stream.position == stream.data.size()) {
            stream.data.clear();
            stream.position = 0;
        } else if (stream.position >= kCompactAfter && stream.position >= stream.data.size() / 2) {
            stream.data.erase(0, stream.position);
            stream.position = 0;
        }
        return SessionIoResult{count, false, s.status_known, stream.overflowed,
                               s.status_known ? s.status : ExitStatus{}};
    }
    // The end of a stream often means that the child is exiting. If no status can be collected
    // yet, or the attempt fails, the read still succeeds with the status unknown.
    if (stream.ended && !s.status_known) {
        if (auto collected = s.child.try_wait(); collected && collected->has_value()) s.record(**collected);
    }
    return SessionIoResult{0, stream.ended, s.status_known, stream.overflowed,
                           s.status_known ? s.status : ExitStatus{}};
}

Result::Result<void> BinarySession::close_stdin() {
    if (!impl_ || impl_->stdin_closed) return {};
    // Set before closing, so a second call succeeds without effect even if this close reports an
    // error.
    impl_->stdin_closed = true;
    return impl_->stdin_fd.close();
}

// Keeps filling the output buffers while it waits, since a child blocked on a full pipe would not
// get to exit. What is buffered here stays available to later reads.
Result::Result<ExitStatus> BinarySession::wait(milliseconds timeout, std::stop_token stop) {
    if (!valid()) {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         "Process::BinarySession::wait: invalid session"));
    }
    Impl& s = *impl_;
    if (s.status_known) return s.status;
    const bool has_deadline = timeout.count() > 0;
    const auto deadline = steady_clock::now() + timeout;
    std::size_t no_stdin = 0;
    for (;;) {
        // Asked before the stop and deadline checks, so a child that has already exited yields its
        // status even if the time is up.
        if (auto collected = ZARN_TRY(s.child.try_wait())) {
            s.record(*collected);
            return s.status;
        }
        if (stop.stop_requested()) {
            return Result::failure(
                System::make_system_error(SystemErrorCode::Cancelled, "Process::BinarySession::wait: cancelled"));
        }
        int slice = kWaitSliceMs;
        if (has_deadline) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                return Result::failure(
                    System::make_system_error(SystemErrorCode::TimedOut, "Process::BinarySession::wait: timed out"));
            }
            const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now).count();
            // At least 1 ms, because a slice of 0 would make poll return at once and spin through
            // the last fraction of a millisecond.
            slice = remaining < 1 ? 1 : static_cast<int>(std::min<long long>(remaining, kWaitSliceMs));
        }
        auto pumped = poll_fill(slice, {}, no_stdin, s.discard);
        if (pumped.reason != 0) return Result::failure(std::move(pumped.error));
        // With no pipe left to poll, the step returned without waiting; this pause keeps the loop
        // from spinning until the child exits.
        if (pumped.idle) sleep_for(milliseconds{1});
    }
}

Result::Result<ExitStatus> BinarySession::terminate(milliseconds grace) {
    if (!valid()) {
        return Result::failure(System::make_system_error(SystemErrorCode::InvalidArgument,
                                                         "Process::BinarySession::terminate: invalid session"));
    }
    const auto status = ZARN_TRY(impl_->child.terminate(grace));
    // Recorded so that later reads report this status and wait() returns it without asking the
    // child again.
    impl_->record(status);
    return status;
}

// Picks up the status if the child has already exited. A failed attempt is ignored and leaves the
// status unknown for a later call to collect.
void BinarySession::note_exit() {
    if (!valid() || impl_->status_known) return;
    if (auto collected = impl_->child.try_wait(); collected && collected->has_value()) impl_->record(**collected);
}

}  // namespace Zarn::Process
