// communicate_blocking: feeding, capture limits, line callbacks, time-outs, stop requests, SIGPIPE.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Zarn/System/Process/Communicate.hpp"
#include "Zarn/System/Process/Spawn.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"

namespace {

using namespace Zarn::Process;
using std::chrono::milliseconds;
using ZarnTest::fixture_options;

constexpr std::uint64_t kMiB = 1048576;

// The parameters run in a different order from the CaptureLimits fields: the policy comes third
// here but goes last into the aggregate, after the line and stdin limits. A line limit of 0 means
// no limit on line length, and the 64 MiB stdin default is well above the payloads that rely on
// it.
CaptureLimits limits(std::uint64_t out, std::uint64_t err, OverflowPolicy overflow = OverflowPolicy::Fail,
                     std::uint64_t line = 0, std::uint64_t in = 64 * kMiB) {
    return CaptureLimits{out, err, line, in, overflow};
}

// Throws instead of asserting because the ASSERT macros contain a plain return and so cannot be
// used in a function that returns a Child. The exception fails the calling test with the spawn
// error as its text.
Child start(const SpawnOptions& options) {
    auto child = spawn(options);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

// Run without arguments, cat copies stdin to stdout and exits only at end of input. Tests that use
// it therefore also depend on the exchange closing the child's stdin.
Child start_cat() {
    SpawnOptions options;
    options.executable = "cat";
    return start(options);
}

TEST(ProcessCommunicate, PayloadRoundTripsThroughCat) {
    // 10 MiB is far more than a pipe holds. An exchange that wrote everything before reading would
    // deadlock: cat would block on its full stdout, stop reading, and leave the writer blocked
    // too.
    const std::string payload = ZarnTest::fixture_pattern(10 * kMiB);
    Child child = start_cat();
    // The stdout limit sits 1 MiB above the payload so that the Fail policy is not triggered, and
    // a time-out of 0 ms means no deadline.
    auto result = communicate_blocking(child, payload, limits(11 * kMiB, kMiB), milliseconds{0}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 10 MiB strings.
    EXPECT_TRUE(result->stdout_data == payload);
    EXPECT_EQ(result->status, (ExitStatus{true, 0, 0, 0}));
    EXPECT_FALSE(result->stdout_truncated || result->stderr_truncated || result->timed_out || result->cancelled ||
                 result->truncated);
    // A completed exchange leaves none of the parent's pipe ends open, and the Child reports each
    // of them as -1.
    EXPECT_EQ(child.stdin_fd(), -1);
    EXPECT_EQ(child.stdout_fd(), -1);
    EXPECT_EQ(child.stderr_fd(), -1);
}

TEST(ProcessCommunicate, OversizedPayloadIsRefusedBeforeTouchingTheChild) {
    Child child = start_cat();
    // The payload has 11 bytes and the stdin limit, the last argument of limits, is 10. The size
    // is checked before anything is written, which is why the child is still running with its
    // pipes open and can serve the second call below.
    auto refused = communicate_blocking(child, "0123456789a", limits(16, 16, OverflowPolicy::Fail, 0, 10),
                                        milliseconds{0}, {}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(refused.error().code, 14);
    EXPECT_EQ(refused.error().message, "Process::communicate_blocking: stdin (11 bytes) exceeds limit (10)");
    EXPECT_TRUE(child.running());
    EXPECT_GE(child.stdin_fd(), 0);
    EXPECT_GE(child.stdout_fd(), 0);

    // Ten bytes against a limit of ten pass, so only a larger payload is refused. The output also
    // proves that the refused call wrote nothing, since stray bytes from it would come back in
    // front of these.
    auto exact = communicate_blocking(child, "0123456789", limits(16, 16, OverflowPolicy::Fail, 0, 10), milliseconds{0},
                                      {}, nullptr);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->stdout_data, "0123456789");
}

// With no deadline set, this test would hang if an empty payload left stdin open, because cat
// would go on waiting for input.
TEST(ProcessCommunicate, EmptyPayloadClosesStdinAtOnce) {
    Child child = start_cat();
    auto result = communicate_blocking(child, "", limits(16, 16), milliseconds{0}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_data, "");
    EXPECT_EQ(result->status.exit_code, 0);
}

TEST(ProcessCommunicate, InvalidChildIsRefused) {
    // A default-constructed Child has no process behind it, and the call must answer with an error
    // instead of working on it.
    Child empty;
    auto result = communicate_blocking(empty, "", limits(1, 1), milliseconds{0}, {}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().message, "Process::communicate_blocking: invalid child");
}

TEST(ProcessCommunicate, CaptureLimits) {
    // One row of the table. When error is set, only its code and message and the end of the child
    // are checked, so the data and flag columns of such a row have no effect.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        CaptureLimits limits;
        std::optional<std::pair<std::int32_t, std::string>> error;
        std::string stdout_data;
        std::string stderr_data;
        bool stdout_truncated;
        bool stderr_truncated;
    };
    using P = OverflowPolicy;
    const std::string sixteen = ZarnTest::fixture_pattern(16);
    // Rows that expect an error end with a long sleep, so the child is gone afterwards only if the
    // exchange terminated it. The line limit leaves out the newline but counts a carriage return:
    // "0123456789\n" is 10 bytes and passes at 10, while "0123456789\r\n" is 11 and overruns.
    // Under Truncate an overlong line is still captured whole and only sets the flag, whereas
    // output past a stream limit is cut, as when 17 bytes become 16.
    const std::vector<Case> cases = {
        {"stdout exactly at the limit", {"out-bytes:16"}, limits(16, 16, P::Fail), {}, sixteen, "", false, false},
        {"one byte more, Truncate", {"out-bytes:17"}, limits(16, 16, P::Truncate), {}, sixteen, "", true, false},
        {"one byte more, Fail",
         {"out-bytes:17", "sleep:10000"},
         limits(16, 16, P::Fail),
         std::pair{9, "Process stdout output exceeded limit (16 bytes)"},
         "",
         "",
         false,
         false},
        {"no stdout allowed",
         {"out:x", "sleep:10000"},
         limits(0, 16, P::Fail),
         std::pair{9, "Process stdout output exceeded limit (0 bytes)"},
         "",
         "",
         false,
         false},
        {"10-byte line at max_line_bytes 10",
         {"err:0123456789\n"},
         limits(64, 64, P::Fail, 10),
         {},
         "",
         "0123456789\n",
         false,
         false},
        {"11-byte line, Fail",
         {"err:0123456789a\n", "sleep:10000"},
         limits(64, 64, P::Fail, 10),
         std::pair{10, "Process stderr line exceeded max_line_bytes (10)"},
         "",
         "",
         false,
         false},
        {"11-byte line, Truncate",
         {"err:0123456789a\nok\n"},
         limits(64, 64, P::Truncate, 10),
         {},
         "",
         "0123456789a\nok\n",
         false,
         true},
        {"carriage return counts",
         {"out:0123456789\r\n"},
         limits(64, 64, P::Truncate, 10),
         {},
         "0123456789\r\n",
         "",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = start(fixture_options(c.steps));
        auto result = communicate_blocking(child, "", c.limits, milliseconds{0}, {}, nullptr);
        if (c.error) {
            // A failed ASSERT returns from the whole test, so the remaining rows are skipped; the
            // trace above names the row that failed.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.error->first);
            EXPECT_EQ(result.error().message, c.error->second);
            EXPECT_FALSE(child.running());  // terminated, not left behind
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->stdout_data, c.stdout_data);
        EXPECT_EQ(result->stderr_data, c.stderr_data);
        EXPECT_EQ(result->stdout_truncated, c.stdout_truncated);
        EXPECT_EQ(result->stderr_truncated, c.stderr_truncated);
        // The overall flag is set exactly when at least one of the two streams was truncated.
        EXPECT_EQ(result->truncated, c.stdout_truncated || c.stderr_truncated);
    }
}

TEST(ProcessCommunicate, LinesReachTheCallbacks) {
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    StreamCallbacks callbacks{[&](std::string_view line) { out_lines.emplace_back(line); },
                              [&](std::string_view line) { err_lines.emplace_back(line); }};
    // The stdout text splits into "a", whose carriage return goes with the newline, then an empty
    // line, then "b\r". That last piece has no newline, so it is delivered at end of output and
    // keeps its carriage return. The stderr tail "e2" arrives the same way.
    Child child = start(fixture_options({"out:a\r\n\nb\r", "err:e1\ne2"}));
    auto result = communicate_blocking(child, "", limits(64, 64), milliseconds{0}, {}, &callbacks);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "", "b\r"}));
    EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));

    // Bytes beyond a limit never reach a callback; a null pointer means no calls at all.
    out_lines.clear();
    Child limited = start(fixture_options({"out:ab\ncd\n"}));
    // A limit of 3 keeps "ab\n" out of "ab\ncd\n", so the callback sees the single line "ab" and
    // not even a fragment of "cd". Truncate is needed here because Fail would turn the extra bytes
    // into an error.
    result =
        communicate_blocking(limited, "", limits(3, 64, OverflowPolicy::Truncate), milliseconds{0}, {}, &callbacks);
    ASSERT_TRUE(result);
    EXPECT_EQ(out_lines, std::vector<std::string>{"ab"});
    out_lines.clear();
    Child silent = start(fixture_options({"out:x\n"}));
    result = communicate_blocking(silent, "", limits(64, 64), milliseconds{0}, {}, nullptr);
    ASSERT_TRUE(result);
    EXPECT_TRUE(out_lines.empty());
}

TEST(ProcessCommunicate, TimeOutTerminatesAndReportsSuccess) {
    SpawnOptions sleeper;
    sleeper.executable = "sleep";
    sleeper.args = {"10"};
    Child child = start(sleeper);
    // A time-out is not an error: the call returns a result with timed_out set, and the status
    // shows the SIGTERM that ended the sleeper. Callers have to look at the flag as well as at
    // success.
    auto result = communicate_blocking(child, "", limits(64, 64), milliseconds{100}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->status.signal, SIGTERM);

    // The output captured before the time-out is kept (the deadline leaves the child ample time
    // to start and write).
    Child writer = start(fixture_options({"out:early\n", "sleep:10000"}));
    result = communicate_blocking(writer, "", limits(64, 64), milliseconds{1500}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->stdout_data, "early\n");
}

TEST(ProcessCommunicate, StopRequestCancels) {
    Child child = start(fixture_options({"sleep:10000"}));
    // Declared before the thread that refers to it. Locals are destroyed in reverse order, so the
    // jthread joins before the stop source goes away.
    std::stop_source source;
    std::jthread stopper([&source] {
        std::this_thread::sleep_for(milliseconds{100});
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // No deadline is set and the child stays silent, so only the stop token can end this wait. The
    // stop request has to wake an exchange that has no pipe activity to react to.
    auto result = communicate_blocking(child, "", limits(64, 64), milliseconds{0}, source.get_token(), nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->status.signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
}

// A child that keeps its pipe full must not hold the drain past the time-out or a stop request.
// `yes` refills its pipe faster than a slow line callback consumes it, so the drain never meets
// EAGAIN; should the exchange overstay anyway, the callback ends the child so the test cannot hang.
TEST(ProcessCommunicate, DeadlineAndStopHoldAgainstAChildThatWritesWithoutPause) {
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop request" : "time-out");
        SpawnOptions options;
        options.executable = "yes";
        Child child = start(options);
        // Copied now so that the emergency kill in the callback needs no access to the Child while
        // the exchange is working on it.
        const auto pid = static_cast<pid_t>(child.pid());
        const auto started = std::chrono::steady_clock::now();
        std::stop_source source;
        std::uint64_t lines = 0;
        StreamCallbacks callbacks{[&](std::string_view) {
                                      // Each line from `yes` is two bytes, so the 64 MiB limit is
                                      // reached after 33,554,432 lines. At 1 ms or more per 1000
                                      // lines that takes over 33 seconds, so the callback keeps
                                      // running, and keeps slowing the drain, well past the
                                      // 10-second guard below.
                                      if (++lines % 1000 == 0) std::this_thread::sleep_for(milliseconds{1});
                                      // The equality makes the request happen once, from inside
                                      // the callback, when the exchange is certain to be in the
                                      // middle of draining.
                                      if (by_stop && lines == 20000) source.request_stop();
                                      if (std::chrono::steady_clock::now() - started > std::chrono::seconds{10})
                                          ::kill(pid, SIGKILL);
                                  },
                                  {}};
        // Each round has one way to end: the stop round runs without a deadline, and the time-out
        // round passes a token on which nobody requests a stop. The flags checked below must
        // therefore be exact opposites.
        auto result =
            communicate_blocking(child, "", limits(64 * kMiB, kMiB, OverflowPolicy::Truncate),
                                 by_stop ? milliseconds{0} : milliseconds{200}, source.get_token(), &callbacks);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->timed_out, !by_stop);
        EXPECT_EQ(result->cancelled, by_stop);
        EXPECT_FALSE(result->status.exited);  // SIGTERM, or SIGPIPE once its stdout was closed
        EXPECT_LT(took, std::chrono::seconds{5});
    }
}

TEST(ProcessCommunicate, TimeOutDuringTheFinalWait) {
    // With both outputs closed, the exchange sees end of file on them while the process lives on.
    // The deadline must therefore also cover the wait for the exit, or the call would last as long
    // as the child's sleep.
    Child child = start(fixture_options({"close-outputs", "sleep:10000"}));
    auto result = communicate_blocking(child, "", limits(64, 64), milliseconds{200}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->status.signal, SIGTERM);
}

// sigpending reports signals pending for the calling thread as well as for the process. That
// matters because a SIGPIPE raised by a write is directed at the writing thread.
bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
    sigset_t mask;
    // With a null new set, pthread_sigmask changes nothing and ignores its first argument; it only
    // reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

TEST(ProcessCommunicate, ChildThatStopsReadingRaisesNoSigpipe) {
    // 1 MiB is more than a pipe buffers, so the write cannot complete into a pipe nobody reads and
    // must run into the closed end. That failure has to count as the end of feeding, not as an
    // error of the exchange: the output "done" is still expected.
    const std::string payload(kMiB, 'x');
    Child child = start(fixture_options({"close-stdin", "out:done"}));
    auto result = communicate_blocking(child, payload, limits(64, 64), milliseconds{0}, {}, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout_data, "done");
    // By default a delivered SIGPIPE would kill the test process. These two checks cover what
    // could remain of a suppressed one: a signal left pending, or a mask left blocking it.
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_FALSE(sigpipe_blocked());
}

TEST(ProcessCommunicate, SigpipeBlockedAndPendingBeforehandStaysSo) {
    // Runs in a fork because the blocked mask and the pending signal would otherwise carry over
    // into later tests.
    const auto outcome = ZarnTest::run_forked([] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // The signal must be blocked before it is raised, since its default action ends the
        // process.
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        ::raise(SIGPIPE);
        FORKED_CHECK(sigpipe_pending());
        Child child = start(fixture_options({"close-stdin"}));
        auto result = communicate_blocking(child, std::string(kMiB, 'x'), limits(64, 64), milliseconds{0}, {}, nullptr);
        FORKED_CHECK(result.has_value());
        // The caller's own SIGPIPE has to survive. An exchange that cleared every pending SIGPIPE
        // would swallow it, and one that unblocked the signal on the way out would have it
        // delivered and kill this process.
        FORKED_CHECK(sigpipe_pending());
        FORKED_CHECK(sigpipe_blocked());
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

// Empty on purpose: a handler has to exist for a system call to be interrupted. Ignoring SIGALRM
// would interrupt nothing, and the default action would end the process.
void on_alarm(int) {}

// Starts a 1 kHz SIGALRM whose handler interrupts system calls (no SA_RESTART).
void start_alarm_storm() {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, nullptr);
    // Both pairs are seconds and microseconds: first the repeat interval, then the delay to the
    // first signal. A zero interval would fire only once, and a zero delay would leave the timer
    // off.
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every_ms, nullptr);
}

TEST(ProcessCommunicate, InterruptingSignalsChangeNothing) {
    const auto outcome = ZarnTest::run_forked([] {
        // Started before the spawn so that creating the child is exposed to interruptions as well.
        // The timer and its handler belong to the whole process, which is why this test runs in a
        // fork.
        start_alarm_storm();
        const std::string payload = ZarnTest::fixture_pattern(4 * kMiB);
        Child child = start_cat();
        auto result = communicate_blocking(child, payload, limits(8 * kMiB, kMiB), milliseconds{0}, {}, nullptr);
        FORKED_CHECK(result.has_value());
        // A transfer of 4 MiB takes many system calls under the 1 ms signal, so a retry that lost
        // or repeated bytes would show up as a difference here.
        FORKED_CHECK(result->stdout_data == payload);
        FORKED_CHECK(result->status.exited && result->status.exit_code == 0);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
