// Temporary-name entropy, interrupt-safe fsync and the file-system primitives' test faults.
#include "Zarn/System/FileSystemDetail.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "System/FileSystemTesting.hpp"

namespace Zarn::FileSystem::detail {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
thread_local testing::FileSystemFaults t_faults;

constexpr std::uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ULL;

}  // namespace

std::uint64_t next_temp_entropy() noexcept {
    if (const auto& entropy = t_faults.entropy) return entropy();
    std::uint64_t random_bits = 0;
    if (::getrandom(&random_bits, sizeof random_bits, 0) == static_cast<ssize_t>(sizeof random_bits)) {
        const std::uint64_t count = g_temp_counter.fetch_add(1);
        return (count << 12) ^ random_bits;
    }
    const auto clock = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const std::uint64_t count = g_temp_counter.fetch_add(1);
    return clock ^ (count * kGoldenRatio64);
}

int fsync_eintr(int descriptor) noexcept {
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

namespace testing {

const FileSystemFaults& current_faults() noexcept { return t_faults; }

FileSystemFaultGuard::FileSystemFaultGuard(FileSystemFaults faults) : previous_(std::exchange(t_faults, std::move(faults))) {}

FileSystemFaultGuard::~FileSystemFaultGuard() { t_faults = std::move(previous_); }

}  // namespace testing
}  // namespace Zarn::FileSystem::detail
