// Temporary-name entropy, interrupt-safe whole writes and fsync, and the file-system primitives' test faults.
#include "Zarn/System/FileSystemDetail.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "System/FileSystemTesting.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::FileSystem::detail {
namespace {

// The counter is shared by all threads of the process, while the faults belong to one thread, so a
// test's faults do not reach work done on other threads.
std::atomic<std::uint64_t> g_temp_counter{0};
thread_local testing::FileSystemFaults t_faults;

constexpr std::uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ULL;

}  // namespace

// An injected source wins, then the kernel's random bytes, then the clock as a fallback that
// cannot fail.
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
    // Multiplying by an odd constant maps different counts to different 64-bit values, so two
    // calls that read the same clock value still get different results.
    return clock ^ (count * kGoldenRatio64);
}

bool is_temp_entropy_text(std::string_view text) noexcept {
    constexpr std::size_t kEntropyDigits = 16;
    return Encoding::Hex::all_lowercase_digits(text, kEntropyDigits);
}

// Takes apart a name made of a dot, the target, a dot, the tag and the entropy: with the tag
// "tmp-", ".a.tmp-0123456789abcdef" has the tag at 3 and gives "a". The last occurrence of the tag
// counts, so the target may contain it too. The result is a view into `name`.
std::optional<std::string_view> temporary_name_target(std::string_view name, std::string_view tag) {
    const std::size_t tag_at = name.rfind(tag);
    // At least one character of file name between the leading dot and the dot before the tag.
    if (tag_at == std::string_view::npos || tag_at < 3 || name.front() != '.' || name[tag_at - 1] != '.') {
        return std::nullopt;
    }
    if (!is_temp_entropy_text(name.substr(tag_at + tag.size()))) return std::nullopt;
    return name.substr(1, tag_at - 2);
}

int fsync_eintr(int descriptor) noexcept {
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// One write may take only part of the data, so the loop goes on with the rest. On an error the
// part already written stays in the file.
int write_all_eintr(int descriptor, std::span<const std::byte> data) noexcept {
    while (!data.empty()) {
        const ssize_t written = ::write(descriptor, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that makes no progress would be repeated forever.
        if (written == 0) return EIO;
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// A bare name such as "a.txt" has an empty parent path, which cannot be opened as a directory; "."
// can.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Unless the entry was renamed, its file is removed by name relative to `dir_fd_`, so that
// descriptor must still be open at this point.
TemporaryEntry::~TemporaryEntry() {
    if (!renamed_)
        (void)::unlinkat(dir_fd_, name_.c_str(), 0);  // clean-up only; the failure being reported matters more
}

namespace testing {

const FileSystemFaults& current_faults() noexcept { return t_faults; }

// Guards nest, each putting back the faults it replaced, so they must end in reverse order and on
// the thread that made them.
FileSystemFaultGuard::FileSystemFaultGuard(FileSystemFaults faults)
    : previous_(std::exchange(t_faults, std::move(faults))) {}

FileSystemFaultGuard::~FileSystemFaultGuard() { t_faults = std::move(previous_); }

}  // namespace testing
}  // namespace Zarn::FileSystem::detail
