// Resource limits and deadline of the extraction worker.
#include "Archive/WorkerConfinement.hpp"

#include <sys/resource.h>

#include <algorithm>

static_assert(RLIM_INFINITY == Zarn::Archive::Detail::kUnlimited, "rlim_t is expected to be unsigned 64-bit");

namespace Zarn::Archive::Detail {

namespace {

[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kUnlimited - b ? kUnlimited : a + b;
}

void set_limit(int resource, std::uint64_t value) noexcept {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    (void)::setrlimit(resource, &limit);  // an unprivileged worker may not raise a hard limit; it keeps the tighter one
}

}  // namespace

std::uint64_t worker_cpu_limit_seconds(std::uint64_t timeout_ms) noexcept {
    // Divide first: (timeout + 999) / 1000 would wrap for the largest time-outs.
    const std::uint64_t whole_seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
    return saturating_add(whole_seconds, 1);
}

std::uint64_t worker_file_size_limit(std::uint64_t max_file_bytes, std::uint64_t max_metadata_bytes) noexcept {
    return saturating_add(std::max(max_file_bytes, max_metadata_bytes), kWorkerFileSizeSlack);
}

std::chrono::steady_clock::time_point worker_deadline(std::chrono::steady_clock::time_point now,
                                                      std::uint64_t timeout_ms) noexcept {
    using Clock = std::chrono::steady_clock;
    using Rep = Clock::duration::rep;
    constexpr auto kTicksPerMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count());
    // Unsigned arithmetic is exact here: the distance to the latest time point, and the sum
    // once it is known to stay within it, both fit in 64 bits.
    const auto now_ticks = static_cast<std::uint64_t>(now.time_since_epoch().count());
    const auto latest_ticks = static_cast<std::uint64_t>(Clock::time_point::max().time_since_epoch().count());
    const std::uint64_t headroom = latest_ticks - now_ticks;
    if (timeout_ms > headroom / kTicksPerMs) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(static_cast<Rep>(now_ticks + timeout_ms * kTicksPerMs)));
}

void confine_worker(std::uint64_t timeout_ms, std::uint64_t max_file_bytes, std::uint64_t max_metadata_bytes) noexcept {
    set_limit(RLIMIT_CPU, worker_cpu_limit_seconds(timeout_ms));
    set_limit(RLIMIT_FSIZE, worker_file_size_limit(max_file_bytes, max_metadata_bytes));
    set_limit(RLIMIT_NOFILE, kWorkerMaxOpenFiles);
}

}  // namespace Zarn::Archive::Detail
