// communicate_blocking: feeds a child's stdin and captures its stdout and stderr within limits,
// a time-out and a stop token, on the calling thread.
//
//   auto child = ZARN_TRY(Zarn::Process::spawn(options));
//   auto result = ZARN_TRY(Zarn::Process::communicate_blocking(child, input, limits, 5000ms, token, nullptr));
//   if (result.timed_out || result.truncated) { /* the run did not complete as asked */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/Child.hpp"

namespace Zarn::Process {

// What an overrun of a capture limit does.
enum class OverflowPolicy : std::int32_t {
    Fail = 0,      // an error; the child is terminated
    Truncate = 1,  // keep the first bytes and record the overrun in flags (any non-zero value)
};

struct CaptureLimits {
    std::uint64_t max_stdout_bytes = 0;  // most stdout bytes kept; 0 keeps none
    std::uint64_t max_stderr_bytes = 0;
    std::uint64_t max_line_bytes = 0;   // longest line on either stream; 0 means no line limit
    std::uint64_t max_stdin_bytes = 0;  // largest stdin payload accepted
    OverflowPolicy overflow = OverflowPolicy::Fail;
};

// Per-line callbacks, called on the exchanging thread while the child runs; either may be empty.
struct StreamCallbacks {
    std::function<void(std::string_view)> on_stdout;
    std::function<void(std::string_view)> on_stderr;
};

struct CommunicateResult {
    ExitStatus status;
    std::string stdout_data;
    std::string stderr_data;
    bool stdout_truncated = false;  // a byte or line limit was hit under Truncate
    bool stderr_truncated = false;
    bool timed_out = false;  // the time-out ended the run; the child was terminated
    bool cancelled = false;  // the stop token ended the run; the child was terminated
    bool truncated = false;  // either stream flag
};

// Writes `stdin_data` (an empty payload closes stdin at once), captures stdout and stderr, then
// waits for the exit. A `timeout` of 0 or less means none. A returned result means the child was
// reaped; its pipes are closed and cleared in `child` except after the argument errors and a
// poll failure. Never raises SIGPIPE.
[[nodiscard]] Result::Result<CommunicateResult> communicate_blocking(Child& child, std::string_view stdin_data,
                                                                     CaptureLimits limits,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop,
                                                                     const StreamCallbacks* callbacks);

}  // namespace Zarn::Process
