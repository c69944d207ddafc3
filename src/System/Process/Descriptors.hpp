// Descriptor helpers shared by spawn, re-exec and the pipe loops: closing inherited descriptors,
// switching pipe ends to non-blocking mode and reading a short record whole.
#pragma once

#include <cstddef>

namespace Zarn::Process::Detail {

// Closes every descriptor from 3 upwards except `keep` (-1 keeps none) by walking /proc/self/fd,
// falling back to a numeric sweep. Async-signal-safe: allocates nothing, safe between fork and exec.
void close_fds_from_except(int keep) noexcept;

// Marks every descriptor from 3 upwards except `keep` close-on-exec (the /proc/self/fd walk, or
// the numeric sweep when /proc is missing): they stay usable should the exec fail.
void mark_cloexec_from_except(int keep) noexcept;

// Reads into `buffer` until it is full, the stream ends or a read fails, resuming after EINTR.
// Gives the number of bytes read. Allocates nothing.
[[nodiscard]] std::size_t read_until_full(int fd, void* buffer, std::size_t size) noexcept;

// Adds O_NONBLOCK to the status flags; failures are ignored.
void set_nonblock(int fd) noexcept;

// Test seam: when set, spawned children skip close_range and use close_fds_from_except.
void set_close_range_disabled_for_testing(bool disabled) noexcept;
[[nodiscard]] bool close_range_disabled_for_testing() noexcept;

}  // namespace Zarn::Process::Detail
