// BinarySession: writes, reads through bounded buffers, overflow, time-outs, waits, moved-from sessions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Zarn/System/Process/BinarySession.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"

namespace {

using namespace Zarn::Process;
using std::chrono::milliseconds;

// Long enough that only a real hang reaches it. Tests about time-outs pass their own short limits.
constexpr milliseconds kPatient{10000};

// A view, not a copy: the text has to stay alive until the call that takes the bytes returns.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Throws when the spawn fails, so a test body never goes on with a session that was not started;
// gtest reports the exception as a failure.
BinarySession start(const SpawnOptions& options, BinarySessionOptions session_options = {}) {
    auto session = BinarySession::spawn(options, session_options);
    if (!session) throw std::runtime_error(session.error().message);
    return std::move(*session);
}

// cat copies its input to its output and exits with 0 at end of input, which makes it an echo
// partner that closing stdin brings to an end.
SpawnOptions cat_options() {
    SpawnOptions options;
    options.executable = "cat";
    return options;
}

// Reads stdout until the stream ends, in reads of at most `chunk` bytes.
std::string read_all_stdout(BinarySession& session, std::size_t chunk, bool* overflowed = nullptr) {
    std::string data;
    std::vector<std::byte> buffer(chunk);
    for (;;) {
        auto got = session.read_stdout(buffer, kPatient, {});
        if (!got) {
            // ADD_FAILURE is used because gtest's fatal assertions need a function returning void.
            // The caller gets whatever was read up to the error.
            ADD_FAILURE() << got.error().error.message;
            return data;
        }
        // Overwritten on each read, so the caller ends up with the flag from the read that saw the
        // end of the stream.
        if (overflowed != nullptr) *overflowed = got->overflowed;
        if (got->ended) return data;
        EXPECT_LE(got->bytes, chunk);
        data.append(reinterpret_cast<const char*>(buffer.data()), got->bytes);
    }
}

TEST(ProcessBinarySession, ConversationWithCat) {
    BinarySession session = start(cat_options());
    auto sent = session.write_stdin(bytes_of("hello"), kPatient, {});
    ASSERT_TRUE(sent) << sent.error().error.message;
    EXPECT_EQ(sent->bytes, 5u);

    std::vector<std::byte> buffer(64);
    std::string echoed;
    // A pipe may hand over the five bytes in several pieces, so the echo is collected until it is
    // complete.
    while (echoed.size() < 5) {
        auto got = session.read_stdout(buffer, kPatient, {});
        ASSERT_TRUE(got) << got.error().error.message;
        echoed.append(reinterpret_cast<const char*>(buffer.data()), got->bytes);
    }
    EXPECT_EQ(echoed, "hello");

    // End of input is what makes cat exit. Waiting before the final read means the exit status is
    // already recorded when that read reports the end of the stream.
    ASSERT_TRUE(session.close_stdin());
    auto status = session.wait(kPatient, {});
    ASSERT_TRUE(status) << status.error().message;
    auto end = session.read_stdout(buffer, kPatient, {});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->bytes, 0u);
    EXPECT_TRUE(end->ended);
    EXPECT_TRUE(end->status_known);
    EXPECT_EQ(end->status.exit_code, 0);

    auto refused = session.write_stdin(bytes_of("more"), kPatient, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, ReasonClosed);
    EXPECT_EQ(refused.error().error.code, 15);
    EXPECT_EQ(refused.error().error.message, "Process::BinarySession::write_stdin: stdin is closed");
    // An empty write succeeds even on a closed stdin, since there is nothing to deliver; a single
    // byte would be refused as above.
    auto empty = session.write_stdin({}, kPatient, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, 0u);
}

TEST(ProcessBinarySession, WaitTimesOutWithoutSignallingThenTerminate) {
    SpawnOptions options;
    options.executable = "sleep";
    options.args = {"10"};
    BinarySession session = start(options);
    auto waited = session.wait(milliseconds{50}, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, 7);
    EXPECT_EQ(waited.error().message, "Process::BinarySession::wait: timed out");
    // Called while the child still runs, it must not mark the session as finished: the next wait
    // has to time out again.
    session.note_exit();
    auto still = session.wait(milliseconds{1}, {});
    ASSERT_FALSE(still);  // still running
    // Even a negative grace period starts with SIGTERM, and sleep dies of it, so the recorded
    // signal is SIGTERM and not SIGKILL.
    auto status = session.terminate(milliseconds{-1});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->signal, SIGTERM);
}

// A moved-from session stays usable in the sense that its calls return an "invalid session" error
// at once. The two reads share one message without a method name; the other calls name themselves.
TEST(ProcessBinarySession, MovedFromSessionIsInvalid) {
    BinarySession original = start(cat_options());
    BinarySession taken = std::move(original);
    EXPECT_FALSE(original.valid());
    EXPECT_TRUE(taken.valid());
    std::vector<std::byte> buffer(8);
    for (auto read : {original.read_stdout(buffer, kPatient, {}), original.read_stderr(buffer, kPatient, {})}) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().reason, ReasonClosed);
        EXPECT_EQ(read.error().error.message, "Process::BinarySession: invalid session");
    }
    auto write = original.write_stdin(bytes_of("x"), kPatient, {});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().error.message, "Process::BinarySession::write_stdin: invalid session");
    EXPECT_EQ(original.wait(kPatient, {}).error().message, "Process::BinarySession::wait: invalid session");
    EXPECT_EQ(original.terminate(milliseconds{0}).error().message,
              "Process::BinarySession::terminate: invalid session");
}

// A hang-up while the buffer is full must not lose what is still in the pipe.
TEST(ProcessBinarySession, SmallBufferDeliversEveryByteOfAnExitedChild) {
    BinarySessionOptions small;
    small.max_stdout_buffer_bytes = 4096;
    // 60000 bytes fit in a 64 KiB pipe, so the child can exit before anything is read. 1048576 do
    // not, so the child can finish only while the test reads; waiting first would leave it blocked
    // on a full pipe.
    for (const std::size_t size : {std::size_t{60000}, std::size_t{1048576}}) {
        SCOPED_TRACE(size);
        BinarySession session =
            start(ZarnTest::fixture_options({"out-bytes:" + std::to_string(size), "exit:0"}), small);
        if (size < 65536) {
            // The whole output fits in the pipe: the child exits while the session's buffer is full.
            auto status = session.wait(kPatient, {});
            ASSERT_TRUE(status) << status.error().message;
        }
        // Starts as true so that the final false must have come from the session.
        bool overflowed = true;
        // Reads of 1000 bytes do not divide the 4096-byte buffer evenly (four leave 96 over), so
        // chunks and buffer refills fall out of step.
        const std::string data = read_all_stdout(session, 1000, &overflowed);
        EXPECT_EQ(data.size(), size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
        EXPECT_TRUE(data == ZarnTest::fixture_pattern(size));
        EXPECT_FALSE(overflowed);
    }
}

TEST(ProcessBinarySession, DiscardWhenFullDropsTheSurplus) {
    BinarySessionOptions discarding;
    discarding.max_stdout_buffer_bytes = 4096;
    // Without this the child would block on its full pipe and the wait below could not see it
    // exit, as no one reads yet.
    discarding.discard_when_full = true;
    BinarySession session = start(ZarnTest::fixture_options({"out-bytes:1048576", "exit:0"}), discarding);
    auto status = session.wait(kPatient, {});  // keeps draining, dropping what does not fit
    ASSERT_TRUE(status) << status.error().message;

    // The buffer kept the first bytes; a read served from the buffer does not touch the pipe.
    std::vector<std::byte> buffer(65536);
    auto first = session.read_stdout(buffer, kPatient, {});
    ASSERT_TRUE(first) << first.error().error.message;
    EXPECT_TRUE(first->overflowed);
    // The caller offers 65536 bytes, but the session kept no more than its own limit of 4096.
    ASSERT_EQ(first->bytes, 4096u);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), 4096) == ZarnTest::fixture_pattern(4096));

    // The exit can be seen before the last bytes left the pipe, so later reads may still find up to a
    // pipe's worth (64 KiB); everything before that was dropped.
    bool overflowed = false;
    const std::string rest = read_all_stdout(session, 65536, &overflowed);
    EXPECT_LE(rest.size(), 65536u);
    // The overflow mark outlives the first read: the read that ends the stream still reports the
    // loss.
    EXPECT_TRUE(overflowed);
}

// A limit of zero taken literally would leave no room for any byte, so no read could make
// progress. Treated as one, "abc" arrives in three reads of one byte although the caller offers
// 16.
TEST(ProcessBinarySession, LimitsOfZeroBehaveAsOne) {
    BinarySessionOptions zero;
    zero.max_stdout_buffer_bytes = 0;
    zero.max_stderr_buffer_bytes = 0;
    BinarySession session = start(ZarnTest::fixture_options({"out:abc"}), zero);
    std::vector<std::byte> buffer(16);
    std::string data;
    for (;;) {
        auto got = session.read_stdout(buffer, kPatient, {});
        ASSERT_TRUE(got);
        // Leaves before the size check, because the read that reports the end carries no data.
        if (got->ended) break;
        EXPECT_EQ(got->bytes, 1u);
        data.append(reinterpret_cast<const char*>(buffer.data()), got->bytes);
    }
    EXPECT_EQ(data, "abc");
}

// Everything on the way fills up in turn: the session's 4096 bytes of stdout, the output pipe,
// then cat stops reading and the stdin pipe fills too. 8 MiB is far more than those hold, so the
// write must stall and time out.
TEST(ProcessBinarySession, WriteTimesOutWhileNobodyReads) {
    BinarySessionOptions small;
    small.max_stdout_buffer_bytes = 4096;
    BinarySession session = start(cat_options(), small);
    const std::string payload(8 * 1048576, 'x');
    auto sent = session.write_stdin(bytes_of(payload), milliseconds{200}, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().reason, ReasonTimedOut);
    EXPECT_EQ(sent.error().error.message, "Process::BinarySession::write_stdin: timed out");
    // The error carries the number of bytes already accepted, so a caller can tell a partial write
    // from one that never began.
    EXPECT_LT(sent.error().bytes, payload.size());
    EXPECT_GT(sent.error().bytes, 0u);
}

TEST(ProcessBinarySession, StopRequestsEndReadsAndWrites) {
    BinarySession session = start(cat_options());
    std::stop_source source;
    // Requested before the calls, so each one must notice it on entry. The write is refused even
    // though cat could take a single byte at once.
    source.request_stop();
    std::vector<std::byte> buffer(8);
    auto read = session.read_stdout(buffer, kPatient, source.get_token());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, ReasonCancelled);
    EXPECT_EQ(read.error().error.message, "Process::BinarySession: read cancelled");
    auto write = session.write_stdin(bytes_of("x"), kPatient, source.get_token());
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().reason, ReasonCancelled);
    auto waited = session.wait(kPatient, source.get_token());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "Process::BinarySession::wait: cancelled");
}

// The child closes stdin but keeps running, so the failure comes from the closed pipe and not from
// an exit. The payload is larger than a pipe holds and cannot slip through before the close. The
// result must be an error value, since SIGPIPE by default would end the test program.
TEST(ProcessBinarySession, ChildThatClosesStdinEndsTheWrite) {
    BinarySession session = start(ZarnTest::fixture_options({"close-stdin", "sleep:10000"}));
    const std::string payload(1048576, 'x');
    auto sent = session.write_stdin(bytes_of(payload), kPatient, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().reason, ReasonClosed);
    EXPECT_EQ(sent.error().error.message, "Process::BinarySession::write_stdin: child closed stdin");
}

// A pump that drains with discard set must not hold a wait past its time-out.
TEST(ProcessBinarySession, WaitTimeOutHoldsAgainstAChildThatWritesWithoutPause) {
    BinarySessionOptions discarding;
    discarding.max_stdout_buffer_bytes = 4096;
    discarding.discard_when_full = true;
    // Four writers on one pipe keep it from ever running dry while the session reads.
    SpawnOptions options;
    options.executable = "/bin/sh";
    // Three background writers plus the shell itself, replaced by the fourth, share one stdout.
    options.args = {"-c", "yes & yes & yes & exec yes"};
    BinarySession session = start(options, discarding);
    const auto started = std::chrono::steady_clock::now();
    auto waited = session.wait(milliseconds{200}, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, 7);
    // The bound is far above the 200 ms limit to allow for a slow machine; a wait stuck in
    // draining would go on as long as the writers do.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
}

TEST(ProcessBinarySession, DeadlineInItsLastMillisecondStillComes) {
    SpawnOptions options;
    options.executable = "sleep";
    options.args = {"10"};
    BinarySession session = start(options);
    std::vector<std::byte> buffer(8);
    // With a limit of 1 ms the time left is soon less than a whole millisecond, which counts as
    // zero when rounded down. Twenty rounds give that moment many chances to occur, and each must
    // end as a time-out.
    for (int i = 0; i < 20; ++i) {
        auto read = session.read_stdout(buffer, milliseconds{1}, {});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().reason, ReasonTimedOut);
        EXPECT_EQ(read.error().error.message, "Process::BinarySession: read timed out");
    }
}

// Does nothing, but has to be a real handler: the default action of SIGALRM ends the process, and
// an ignored signal would not interrupt system calls.
void on_alarm(int) {}

// Runs in a forked process because the handler and the timer belong to the whole process and would
// otherwise disturb other tests.
TEST(ProcessBinarySession, InterruptingSignalsChangeNothing) {
    const auto outcome = ZarnTest::run_forked([] {
        struct sigaction action {};
        // Zeroed flags leave SA_RESTART off, so blocking calls can fail with EINTR instead of
        // being resumed by the kernel.
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        // The first pair is the interval and the second the initial delay, both 1000 microseconds,
        // so a signal arrives about every millisecond.
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every_ms, nullptr);

        BinarySession session = start(cat_options());
        const std::string payload = ZarnTest::fixture_pattern(1048576);
        std::string echoed;
        std::vector<std::byte> buffer(65536);
        // Sixteen blocks of 65536 bytes. Each echo is read back completely before the next block
        // is sent, so unread output cannot pile up and stall the write.
        for (std::size_t sent = 0; sent < payload.size(); sent += 65536) {
            auto written = session.write_stdin(bytes_of(std::string_view(payload).substr(sent, 65536)), kPatient, {});
            FORKED_CHECK(written.has_value() && written->bytes == 65536);
            while (echoed.size() < sent + 65536) {
                auto got = session.read_stdout(buffer, kPatient, {});
                FORKED_CHECK(got.has_value() && !got->ended);
                echoed.append(reinterpret_cast<const char*>(buffer.data()), got->bytes);
            }
        }
        // Comparing the whole text catches bytes lost or repeated when an interrupted call is
        // taken up again.
        FORKED_CHECK(echoed == payload);
        FORKED_CHECK(session.close_stdin().has_value());
        auto status = session.wait(kPatient, {});
        FORKED_CHECK(status.has_value() && status->exit_code == 0);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
