// BinarySession: a long-lived, byte-oriented conversation with a child through bounded buffers.
//
//   auto session = ZARN_TRY(Zarn::Process::BinarySession::spawn(options, {}));
//   auto sent = session.write_stdin(request_bytes, 1000ms, {});
//   auto got = session.read_stdout(reply_buffer, 1000ms, {});   // got->bytes, got->ended
//   ZARN_TRY(session.close_stdin());
//   auto status = ZARN_TRY(session.wait(1000ms, {}));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/Child.hpp"
#include "Zarn/System/Process/SpawnOptions.hpp"

namespace Zarn::Process {

struct BinarySessionOptions {
    std::uint64_t max_stdout_buffer_bytes = 1048576;  // most unread stdout bytes held; 0 is taken as 1
    std::uint64_t max_stderr_buffer_bytes = 1048576;
    // Set: reads and waits keep draining a full stream and drop the surplus (reported as overflowed).
    // Clear: a full stream is not read until its owner consumes bytes, so the child blocks.
    bool discard_when_full = false;
};

// Why a session read or write failed.
enum SessionIoReason : std::int32_t {
    ReasonTimedOut = 1,
    ReasonCancelled = 2,
    ReasonClosed = 4,  // invalid session or stdin not writable
    ReasonSystem = 6,  // a poll or read failure
};

struct SessionIoResult {
    std::uint64_t bytes = 0;  // bytes written or read by this call
    bool ended = false;       // the stream has ended and nothing was read
    bool status_known = false;
    bool overflowed = false;  // the stream dropped bytes at some point (sticky)
    ExitStatus status;        // the recorded status when status_known
};

struct SessionIoFailure {
    std::uint64_t bytes = 0;  // bytes written before the failure; 0 for reads
    bool ended = false;       // the read stream's ended flag; false for writes
    std::int32_t reason = 0;  // a SessionIoReason
    Result::Error error;
};

using SessionIo = Result::Result<SessionIoResult, SessionIoFailure>;

// Time-outs of 0 or less mean none; time-outs and stop requests never signal the child, only
// terminate() and destruction do. One thread at a time.
class BinarySession {
  public:
    [[nodiscard]] static Result::Result<BinarySession> spawn(const SpawnOptions& options,
                                                             BinarySessionOptions session_options);

    // Takes the child's pipes over and switches them to non-blocking mode.
    BinarySession(Child child, BinarySessionOptions options);
    BinarySession(BinarySession&& other) noexcept;
    BinarySession& operator=(BinarySession&& other) noexcept;
    BinarySession(const BinarySession&) = delete;
    BinarySession& operator=(const BinarySession&) = delete;
    // Closes the pipes (the child sees end of file), then terminates a child still running.
    ~BinarySession();

    [[nodiscard]] bool valid() const noexcept;

    // Writes all of `data`, pumping the output pipes meanwhile; stdin stays open.
    [[nodiscard]] SessionIo write_stdin(std::span<const std::byte> data, std::chrono::milliseconds timeout,
                                        std::stop_token stop);
    // Returns buffered bytes, waiting for some when none are buffered; bytes 0 with `ended` at the end.
    [[nodiscard]] SessionIo read_stdout(std::span<std::byte> destination, std::chrono::milliseconds timeout,
                                        std::stop_token stop);
    [[nodiscard]] SessionIo read_stderr(std::span<std::byte> destination, std::chrono::milliseconds timeout,
                                        std::stop_token stop);
    [[nodiscard]] Result::Result<void> close_stdin();
    // Waits for the exit, pumping output meanwhile; a time-out or stop leaves the child running.
    [[nodiscard]] Result::Result<ExitStatus> wait(std::chrono::milliseconds timeout, std::stop_token stop);
    // Child::terminate; a negative grace means the child's kill grace. The pipes stay open.
    [[nodiscard]] Result::Result<ExitStatus> terminate(std::chrono::milliseconds grace);
    // Records the exit status if the child has already ended.
    void note_exit();

  private:
    struct Impl;
    struct PollFillResult;
    SessionIo read_stream(std::span<std::byte> destination, std::chrono::milliseconds timeout, std::stop_token stop,
                          bool is_stdout);
    PollFillResult poll_fill(int timeout_ms, std::span<const std::byte> stdin_data, std::size_t& offset, bool discard);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Process
