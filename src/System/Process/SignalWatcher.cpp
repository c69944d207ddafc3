// SignalWatcher: signals blocked in one thread and read as records from a signal descriptor.
#include "Zarn/System/Process/SignalWatcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace Zarn::Process {

// Turns signals into values that a thread can wait for. create blocks the chosen signals in the
// calling thread and opens a signalfd for them; wait polls that descriptor and reads one record
// per call. The Impl holds the descriptor and the earlier mask, and moves along with the watcher.
// release closes the descriptor and puts the mask back, and serves both the destructor and a
// failed create.
struct SignalWatcher::Impl {
    int fd = -1;
    sigset_t old_mask{};
    bool restore_mask = false;
    pthread_t creator{};
};

namespace {

[[nodiscard]] Result::Error watcher_error(std::string_view what, int error_number) {
    return Result::fail(fmt::format("Process::SignalWatcher: {} failed: {}", what, std::strerror(error_number)));
}

[[nodiscard]] Result::Error wait_error(std::string_view what, int error_number) {
    return Result::fail(fmt::format("Process::SignalWatcher::wait: {} failed: {}", what, std::strerror(error_number)));
}

// poll() takes an int: the largest time-out means "no limit", negatives mean "do not wait".
[[nodiscard]] int poll_timeout(std::chrono::milliseconds timeout) {
    // Examples: -5 becomes 0, and 3000000000 becomes 2147483647, so such a wait can end after
    // about 24.8 days with no signal.
    if (timeout == std::chrono::milliseconds::max()) return -1;
    if (timeout.count() < 0) return 0;
    if (timeout.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(timeout.count());
}

}  // namespace

SignalWatcher::SignalWatcher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

SignalWatcher::SignalWatcher(SignalWatcher&& other) noexcept = default;

SignalWatcher& SignalWatcher::operator=(SignalWatcher&& other) noexcept {
    if (this != &other) {
        auto previous = std::exchange(impl_, std::move(other.impl_));
        release(std::move(previous));
    }
    return *this;
}

SignalWatcher::~SignalWatcher() { release(std::move(impl_)); }

void SignalWatcher::release(std::unique_ptr<Impl> impl) noexcept {
    // A moved-from watcher has no Impl, so its destructor does nothing.
    if (!impl) return;
    if (impl->fd >= 0) ::close(impl->fd);
    // Another thread's mask is none of our business: only the creator gets its mask back.
    if (impl->restore_mask && pthread_equal(impl->creator, pthread_self()) != 0) {
        // A watched signal that is still pending and was not blocked before takes its usual effect
        // once this call unblocks it.
        pthread_sigmask(SIG_SETMASK, &impl->old_mask, nullptr);
    }
}

// Only the calling thread's mask changes, and threads it starts later inherit it. A thread that
// leaves the signals unblocked can still receive those sent to the process, so create the watcher
// before starting other threads.
Result::Result<SignalWatcher> SignalWatcher::create(std::vector<int> signals) {
    if (signals.empty()) signals = {SIGINT, SIGTERM};
    sigset_t set;
    if (sigemptyset(&set) != 0) return Result::failure(watcher_error("sigemptyset", errno));
    for (const int signal : signals) {
        // SIGKILL and SIGSTOP need their own test: sigaddset accepts them, but the system does not
        // let them be blocked.
        if (signal < 1 || signal == SIGKILL || signal == SIGSTOP || sigaddset(&set, signal) != 0) {
            return Result::failure(
                Result::fail(fmt::format("Process::SignalWatcher: signal {} cannot be watched", signal)));
        }
    }

    auto impl = std::make_unique<Impl>();
    impl->creator = pthread_self();
    // Blocking comes before signalfd, so a signal arriving in between stays pending for the
    // descriptor. pthread_sigmask returns its error number instead of setting errno.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &impl->old_mask); rc != 0) {
        return Result::failure(watcher_error("pthread_sigmask", rc));
    }
    // Set only once old_mask holds a real mask, because release would otherwise install an empty
    // one.
    impl->restore_mask = true;
    impl->fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (impl->fd < 0) {
        // Saved first, since the calls in release can overwrite errno.
        const int error_number = errno;
        release(std::move(impl));
        return Result::failure(watcher_error("signalfd", error_number));
    }
    return SignalWatcher(std::move(impl));
}

Result::Result<std::optional<int>> SignalWatcher::wait(std::chrono::milliseconds timeout) {
    if (!impl_ || impl_->fd < 0)
        return Result::failure(Result::fail("Process::SignalWatcher::wait: watcher is moved-from"));
    pollfd entry{impl_->fd, POLLIN, 0};
    const int limit = poll_timeout(timeout);
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, limit);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Result::failure(wait_error("poll", errno));
    if (ready == 0) return std::optional<int>{};
    if ((entry.revents & POLLIN) == 0) {
        return Result::failure(Result::fail("Process::SignalWatcher::wait: signal descriptor closed"));
    }
    signalfd_siginfo record{};
    const ssize_t got = ::read(impl_->fd, &record, sizeof record);
    // A short read sets no errno, so EIO stands in for it.
    if (got != static_cast<ssize_t>(sizeof record)) return Result::failure(wait_error("read", got < 0 ? errno : EIO));
    return std::optional<int>{static_cast<int>(record.ssi_signo)};
}

Result::Result<std::optional<int>> SignalWatcher::poll() { return wait(std::chrono::milliseconds{0}); }

}  // namespace Zarn::Process
