// Pipe helpers shared by the bounded exchange and the binary sessions: writes that never raise
// SIGPIPE in the process, and the line splitter and line-length counter behind the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace Zarn::Process::Detail {

using LineCallback = std::function<void(std::string_view)>;

// One write() (repeated on EINTR) with SIGPIPE blocked in this thread for its duration; a SIGPIPE
// this write raised is consumed, one that was pending or blocked before is left alone. Returns
// write's result; `error` gets its errno, or 0 on success.
ssize_t write_pipe_nosigpipe(int fd, const void* data, std::size_t length, int& error) noexcept;

// Hands every complete line of `buffer` from `offset` on to `callback` (without the newline, and
// without one carriage return before it when the line is not empty) and advances `offset`. With
// `final` the unterminated rest is handed over unchanged. An empty callback only moves `offset`
// to the end.
void emit_lines_from_offset(const std::string& buffer, std::size_t& offset, const LineCallback& callback, bool final);

// Counts, over one chunk, the bytes at which the running line length (bytes since the last
// newline, carriage returns included) exceeds `max_line_bytes`; `running` carries the length
// from chunk to chunk. A limit of 0 means none.
[[nodiscard]] std::uint64_t count_line_overruns(std::string_view chunk, std::uint64_t max_line_bytes,
                                                std::uint64_t& running) noexcept;

}  // namespace Zarn::Process::Detail
