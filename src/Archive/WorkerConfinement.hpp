// The resource limits and the deadline the extraction worker sets itself, computed without
// wrapping for any value its command line accepts.
#pragma once

#include <chrono>
#include <cstdint>

namespace Zarn::Archive::Detail {

inline constexpr std::uint64_t kWorkerFileSizeSlack = 1048576;  // room for the inventory and marker writes
inline constexpr std::uint64_t kWorkerMaxOpenFiles = 128;
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;  // the value of RLIM_INFINITY

// RLIMIT_CPU in seconds: the time-out in whole seconds, a remainder counted as a full second,
// plus one; saturates at kUnlimited.
[[nodiscard]] std::uint64_t worker_cpu_limit_seconds(std::uint64_t timeout_ms) noexcept;

// RLIMIT_FSIZE in bytes: the larger of the two limits plus kWorkerFileSizeSlack; saturates at
// kUnlimited.
[[nodiscard]] std::uint64_t worker_file_size_limit(std::uint64_t max_file_bytes,
                                                   std::uint64_t max_metadata_bytes) noexcept;

// `now` + `timeout_ms`, or the latest representable time point when that lies beyond it.
[[nodiscard]] std::chrono::steady_clock::time_point worker_deadline(std::chrono::steady_clock::time_point now,
                                                                    std::uint64_t timeout_ms) noexcept;

// Applies the three limits (soft = hard); a limit the kernel refuses is left as it was.
void confine_worker(std::uint64_t timeout_ms, std::uint64_t max_file_bytes, std::uint64_t max_metadata_bytes) noexcept;

}  // namespace Zarn::Archive::Detail
