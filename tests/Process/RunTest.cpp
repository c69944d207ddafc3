// run, run_streaming and shell: one-shot runs with fixed limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Zarn/System/Process/Run.hpp"
#include "support/ProcessFixture.hpp"

namespace {

using namespace Zarn::Process;
using std::chrono::milliseconds;

TEST(ProcessRun, ProgramThatCannotRunGives127) {
    // A program that cannot be started is not an error of run: the caller gets a result with exit
    // code 127, as from a shell, and empty output on both streams. Code that checks only for
    // success would miss it.
    auto result = run("no-such-prog-xyz", {}, "", milliseconds{0});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 127);
    EXPECT_EQ(result->stdout_data, "");
    EXPECT_EQ(result->stderr_data, "");
}

TEST(ProcessRun, ShellExitCodes) {
    struct Case {
        const char* command;
        int exit_code;
        std::string stdout_data;
    };
    // A shell that kills itself with signal 9 has no exit code, and the result shows -1 instead.
    // In the last row "err" goes to stderr and must not appear in the captured stdout.
    for (const auto& c :
         {Case{"exit 3", 3, ""}, Case{"kill -9 $$", -1, ""}, Case{"echo out; echo err >&2", 0, "out\n"}}) {
        SCOPED_TRACE(c.command);
        auto result = shell(c.command, milliseconds{0});
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->stdout_data, c.stdout_data);
        EXPECT_FALSE(result->timed_out);
        EXPECT_FALSE(result->truncated);
    }
}

TEST(ProcessRun, StdinIsFedAndOutputCaptured) {
    // The payload comes back only if stdin is fed and then closed, and the two streams have to
    // land in separate fields.
    auto result = run(ZarnTest::process_fixture_path(), {"echo-stdin", "err:done"}, "payload", milliseconds{0});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_data, "payload");
    EXPECT_EQ(result->stderr_data, "done");
}

TEST(ProcessRun, OutputBeyond64MiBIsCutAndSaysSo) {
    // 73400320 bytes are 70 MiB, 6 MiB over the fixed limit of 67108864. The exit code 0 shows
    // that the excess is still read and dropped: a child left with a full pipe would block, and
    // one that was terminated would not report a normal end.
    auto result = run(ZarnTest::process_fixture_path(), {"out-bytes:73400320"}, "", milliseconds{0});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_data.size(), 67108864u);
    EXPECT_TRUE(result->stdout_data == ZarnTest::fixture_pattern(67108864));
    EXPECT_TRUE(result->truncated);
}

// A child that exits 0 in its grace period after the time-out is not a plain success.
TEST(ProcessRun, TimedOutRunIsReportedEvenWhenTheChildExitsZero) {
    // The time-out leaves the child ample time to install its handler first.
    auto result = run(ZarnTest::process_fixture_path(), {"catch-term:0", "sleep:10000"}, "", milliseconds{1000});
    ASSERT_TRUE(result) << result.error().message;
    // The fixture's SIGTERM handler exits with 0, so the exit code alone looks like success and
    // callers must test timed_out too.
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(result->timed_out);
}

TEST(ProcessRun, StreamingHandsOverLines) {
    std::vector<std::string> lines;
    // Both callbacks append to one list, and the prefix would expose a stdout line sent to the
    // wrong one.
    StreamCallbacks callbacks{[&](std::string_view line) { lines.emplace_back(line); },
                              [&](std::string_view line) { lines.emplace_back("err:" + std::string(line)); }};
    auto result = run_streaming(ZarnTest::process_fixture_path(), {"out:one\ntwo\n"}, callbacks, "", milliseconds{0});
    ASSERT_TRUE(result) << result.error().message;
    // The final newline ends "two" and does not produce a third, empty line. Streaming does not
    // replace capturing: the same bytes are also returned in stdout_data.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(result->stdout_data, "one\ntwo\n");
}

}  // namespace
