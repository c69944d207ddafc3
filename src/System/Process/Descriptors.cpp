// Descriptor helpers: the /proc/self/fd walk with a fixed stack buffer, whole-record reads and O_NONBLOCK.
#include "System/Process/Descriptors.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Zarn/Str/Str.hpp"

namespace Zarn::Process::Detail {

namespace {

std::atomic<bool> g_close_range_disabled{false};

constexpr int kMaxPasses = 32;
constexpr int kMaxPerBatch = 128;
constexpr std::size_t kDirentBufferBytes = 4096;
// Offsets inside a linux_dirent64 record: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
constexpr std::size_t kReclenOffset = 16;
constexpr std::size_t kNameOffset = 19;

// Parses a descriptor number from a directory entry name; -1 when it is not one.
[[nodiscard]] long parse_fd_name(const char* name, std::size_t max_length) noexcept {
    const auto value = Str::parse_unsigned(std::string_view(name, ::strnlen(name, max_length)), {.max = INT32_MAX});
    return value ? static_cast<long>(*value) : -1;
}

enum class Action { Close, MarkCloexec };

void apply(Action action, int fd) noexcept {
    if (action == Action::Close) {
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One pass over /proc/self/fd. Closing works in batches of at most 128 per read, taken after the
// read so that the listing is not changed under it; marking acts at once.
// Returns the number of descriptors acted on, or -1 when the directory cannot be opened.
[[nodiscard]] int walk_pass(Action action, int keep) noexcept {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int total = 0;
    alignas(8) char buffer[kDirentBufferBytes];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) break;
        int batch[kMaxPerBatch];
        int batch_size = 0;
        for (long offset = 0; offset + static_cast<long>(kNameOffset) < got;) {
            std::uint16_t record_length = 0;
            std::memcpy(&record_length, buffer + offset + kReclenOffset, sizeof record_length);
            if (record_length <= kNameOffset || offset + record_length > got) break;
            const long fd = parse_fd_name(buffer + offset + kNameOffset, record_length - kNameOffset);
            if (fd > 2 && fd != dir && fd != keep) {
                if (action == Action::MarkCloexec) {
                    apply(action, static_cast<int>(fd));  // leaves the listing unchanged: no batching
                    ++total;
                } else if (batch_size < kMaxPerBatch) {
                    batch[batch_size++] = static_cast<int>(fd);
                }
            }
            offset += record_length;
        }
        for (int i = 0; i < batch_size; ++i) apply(action, batch[i]);
        total += batch_size;
    }
    ::close(dir);
    return total;
}

void sweep_numerically(Action action, int keep) noexcept {
    const long reported = ::sysconf(_SC_OPEN_MAX);
    const long limit = (reported >= 1 && reported <= 4096) ? reported : 1024;
    if (limit < 4) return;
    for (long fd = 3; fd < limit; ++fd) {
        if (fd != keep) apply(action, static_cast<int>(fd));
    }
}

}  // namespace

void close_fds_from_except(int keep) noexcept {
    // Closing changes the directory being read, so passes repeat until one finds nothing.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const int closed = walk_pass(Action::Close, keep);
        if (closed < 0) break;
        if (closed == 0) return;
    }
    sweep_numerically(Action::Close, keep);
}

void mark_cloexec_from_except(int keep) noexcept {
    if (walk_pass(Action::MarkCloexec, keep) < 0) sweep_numerically(Action::MarkCloexec, keep);
}

std::size_t read_until_full(int fd, void* buffer, std::size_t size) noexcept {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void set_nonblock(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_close_range_disabled_for_testing(bool disabled) noexcept { g_close_range_disabled.store(disabled); }

bool close_range_disabled_for_testing() noexcept { return g_close_range_disabled.load(); }

}  // namespace Zarn::Process::Detail
