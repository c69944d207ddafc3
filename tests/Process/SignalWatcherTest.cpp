// SignalWatcher: signals blocked in the creating thread and taken one per wait, each case in a
// forked copy of the test process so that no other thread of the test binary takes the signal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "Zarn/System/Process/SignalWatcher.hpp"
#include "support/Forked.hpp"

namespace {

using std::chrono::milliseconds;
using Zarn::Process::SignalWatcher;

// The signal mask belongs to a thread, so the answer holds only for the thread that calls this.
bool blocked_in_this_thread(int signal) {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return sigismember(&current, signal) == 1;
}

// The check runs in the forked copy and passes by returning 0. Its body uses FORKED_CHECK because
// a gtest failure recorded there would stay in the child's memory; only the exit code and the
// diagnostics come back.
void expect_forked_pass(const std::function<int()>& check) {
    const auto outcome = ZarnTest::run_forked(check);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(ProcessSignalWatcher, DefaultSetDeliversSigtermThroughUnlimitedWait) {
    expect_forked_pass([] {
        // An empty list selects the default set, which includes SIGINT and SIGTERM.
        auto watcher = SignalWatcher::create({});
        FORKED_CHECK(watcher.has_value());
        FORKED_CHECK(blocked_in_this_thread(SIGINT) && blocked_in_this_thread(SIGTERM));
        ::kill(::getpid(), SIGTERM);
        // The signal was sent before this wait and stayed pending because it is blocked, so there
        // is no race. The longest duration must be treated as no limit: converted to nanoseconds
        // for a clock deadline, it would overflow.
        auto got = watcher->wait(milliseconds::max());
        // Three layers are unpacked: whether the wait worked, whether a signal arrived, and which
        // one it was.
        FORKED_CHECK(got.has_value() && got->has_value() && **got == SIGTERM);
        return 0;
    });
}

TEST(ProcessSignalWatcher, TwoPendingSignalsComeOutOfTwoWaits) {
    expect_forked_pass([] {
        auto watcher = SignalWatcher::create({});
        FORKED_CHECK(watcher.has_value());
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        // Both signals are already pending here, and one wait must take only one of them, leaving
        // the other for the next call.
        auto first = watcher->wait(milliseconds{1000});
        auto second = watcher->wait(milliseconds{1000});
        FORKED_CHECK(first && first->has_value() && second && second->has_value());
        // Standard signals leave the pending set in ascending order.
        FORKED_CHECK(**first == SIGINT && **second == SIGTERM);
        // An empty optional without an error shows that the two waits consumed both signals.
        auto third = watcher->poll();
        FORKED_CHECK(third && !third->has_value());
        return 0;
    });
}

TEST(ProcessSignalWatcher, NothingPendingReturnsEmptyAtOnce) {
    expect_forked_pass([] {
        auto watcher = SignalWatcher::create({SIGUSR1});
        FORKED_CHECK(watcher.has_value());
        const auto start = std::chrono::steady_clock::now();
        auto polled = watcher->poll();
        // A negative time-out behaves like a poll. Treating it as unlimited, as some system calls
        // do, would hang here because nothing is pending.
        auto negative = watcher->wait(milliseconds{-5});
        const auto took = std::chrono::steady_clock::now() - start;
        FORKED_CHECK(polled && !polled->has_value());
        FORKED_CHECK(negative && !negative->has_value());
        FORKED_CHECK(took < std::chrono::seconds{1});
        return 0;
    });
}

TEST(ProcessSignalWatcher, UnwatchableSignalsAreRefusedWithoutChangingTheMask) {
    // On Linux 9 and 19 are SIGKILL and SIGSTOP, which cannot be blocked; 0 and -1 are not
    // signals, and 65 lies above the highest number, 64.
    for (const int signal : {9, 19, 0, -1, 65}) {
        SCOPED_TRACE(signal);
        expect_forked_pass([signal] {
            sigset_t before;
            pthread_sigmask(SIG_SETMASK, nullptr, &before);
            // SIGTERM first: a good entry before the bad one must not be blocked either.
            auto watcher = SignalWatcher::create({SIGTERM, signal});
            FORKED_CHECK(!watcher.has_value());
            const auto& error = watcher.error();
            FORKED_CHECK(error.message == fmt::format("Process::SignalWatcher: signal {} cannot be watched", signal));
            FORKED_CHECK(error.domain == Zarn::Result::kGenericDomain);
            FORKED_CHECK(error.kind == Zarn::Result::ErrorKind::Internal);
            // The whole list has to be validated before the mask is touched, or the leading
            // SIGTERM would stay blocked with no watcher to undo it.
            FORKED_CHECK(!blocked_in_this_thread(SIGTERM));
            return 0;
        });
    }
}

TEST(ProcessSignalWatcher, DestructionOnCreatorRestoresTheMask) {
    expect_forked_pass([] {
        // Confirms the starting state, as the final check would prove nothing if SIGTERM had been
        // blocked from the start.
        FORKED_CHECK(!blocked_in_this_thread(SIGTERM));
        {
            auto watcher = SignalWatcher::create({});
            FORKED_CHECK(watcher.has_value());
            FORKED_CHECK(blocked_in_this_thread(SIGTERM));
        }
        FORKED_CHECK(!blocked_in_this_thread(SIGTERM));
        return 0;
    });
}

TEST(ProcessSignalWatcher, DestructionOnAnotherThreadLeavesTheCreatorBlocking) {
    expect_forked_pass([] {
        auto watcher = SignalWatcher::create({});
        FORKED_CHECK(watcher.has_value());
        // The lambda owns the watcher and is mutable so that it can move it into a local, which is
        // destroyed on this second thread. A thread cannot change another thread's mask, so the
        // creator's signals stay blocked.
        std::thread other([moved = std::move(*watcher)]() mutable {
            SignalWatcher local = std::move(moved);
            (void)local;
        });
        other.join();
        FORKED_CHECK(blocked_in_this_thread(SIGINT) && blocked_in_this_thread(SIGTERM));
        return 0;
    });
}

TEST(ProcessSignalWatcher, MovedFromWatcherReportsIt) {
    expect_forked_pass([] {
        auto watcher = SignalWatcher::create({});
        FORKED_CHECK(watcher.has_value());
        SignalWatcher taken = std::move(*watcher);
        // The wrapper still holds a value, but the watcher inside has given up its state. Waiting
        // on it must return an error and not block or use what it no longer owns.
        auto got = watcher->wait(milliseconds{0});
        FORKED_CHECK(!got && got.error().message == "Process::SignalWatcher::wait: watcher is moved-from");
        // Move assignment releases the target's previous watcher; the new owner still works.
        auto second = SignalWatcher::create({SIGUSR1});
        FORKED_CHECK(second.has_value());
        *second = std::move(taken);
        ::kill(::getpid(), SIGTERM);
        // The target was created for SIGUSR1 and now delivers SIGTERM, so it took over the
        // source's set. SIGTERM must also have stayed blocked through the assignment, or the kill
        // above would have ended the process.
        auto delivered = second->wait(milliseconds{1000});
        FORKED_CHECK(delivered && delivered->has_value() && **delivered == SIGTERM);
        return 0;
    });
}

}  // namespace
