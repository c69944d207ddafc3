// Low-level helpers shared by every durable file operation: temporary-name entropy and fsync.
#pragma once

#include <cstdint>

namespace Zarn::FileSystem::detail {

// The 64-bit value in every temporary name of the system (16 lowercase hex digits when printed).
// Kernel randomness mixed with a process-wide counter, so two calls in one process never
// collide even when the kernel returns the same bytes; falls back to the steady clock when
// getrandom is unavailable. Never fails.
[[nodiscard]] std::uint64_t next_temp_entropy() noexcept;

// fsync that repeats while interrupted. Returns 0 on success, otherwise the errno of the failure.
[[nodiscard]] int fsync_eintr(int descriptor) noexcept;

}  // namespace Zarn::FileSystem::detail
