// Tests of supervised runs (exit statuses, capture limits, callbacks, group wait, time-outs and
// stops) and of executable lookup along a search path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/ProcessFixture.hpp"
#include "support/ScopedCwd.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Platform;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bare name "sh" is found only because search_path is on by default. The whole script travels
// as one argument after -c, so the shell does the splitting and quoting.
ProcessRequest shell_request(std::string script) {
    ProcessRequest request;
    request.executable = "sh";
    request.args = {"-c", std::move(script)};
    return request;
}

// The steps become the helper program's arguments and take effect in the order given, which is why
// tests can predict the order of its output.
ProcessRequest fixture_request(std::vector<std::string> steps) {
    ProcessRequest request;
    request.executable = ZarnTest::process_fixture_path();
    request.args = std::move(steps);
    return request;
}

milliseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Signal 0 delivers nothing and only checks that the pid can be signalled. EPERM still means that
// a process is there, so ESRCH alone counts as gone. A dead process that nobody has reaped yet
// still counts as existing.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Other tests lean on these defaults: the bare names "sh" and "cat" need search_path, and the
// truncation test expects exactly 8388608 bytes (8 * 1024 * 1024) without setting a limit.
TEST(BuildPlatformSupervisor, DefaultRequest) {
    const ProcessRequest request;
    EXPECT_EQ(request.env_mode, EnvironmentMode::Inherit);
    EXPECT_EQ(request.max_stdout_bytes, 8388608U);
    EXPECT_EQ(request.max_stderr_bytes, 8388608U);
    EXPECT_FALSE(request.fail_on_output_limit);
    // Zero has to mean no deadline: tests that leave it alone expect their children to run to a
    // normal end.
    EXPECT_EQ(request.timeout_ms, 0);
    EXPECT_EQ(request.group_wait_ms, 5000);
    EXPECT_EQ(request.kill_grace_ms, 200);
    EXPECT_TRUE(request.search_path);
}

// A non-zero exit or a death by signal is an outcome in the result, not an error. The two fields
// exclude each other: exit_code is -1 after a signal, and signal_number is 0 after an exit.
TEST(BuildPlatformSupervisor, ExitStatusesAreValues) {
    struct Case {
        const char* script;
        bool exited;
        int exit_code;
        int signal_number;
        bool succeeded;
    };
    // In the last case $$ is the shell's own pid, so the direct child itself dies of SIGKILL:
    // exited is false, exit_code -1, signal_number 9.
    const Case cases[] = {
        {"exit 0", true, 0, 0, true},
        {"exit 3", true, 3, 0, false},
        {"kill -9 $$", false, -1, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = run_supervised(shell_request(c.script));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->spawn_failed);
        EXPECT_EQ(result->exited, c.exited);
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->signal_number, c.signal_number);
        EXPECT_EQ(run_succeeded(*result), c.succeeded);
    }
}

// A child that can't be started is also reported as a value, with spawn_failed set and a text in
// spawn_error. Callers therefore have to look at the result even when has_value() is true.
TEST(BuildPlatformSupervisor, StartFailuresAreValues) {
    ProcessRequest missing;
    missing.executable = "/no/such/tool";
    ProcessRequest bad_environment = shell_request("exit 0");
    // A name holding '=' can't be passed on faithfully: the entry "A=B=x" would read as variable A
    // with the value "B=x".
    bad_environment.env_set["A=B"] = "x";
    ProcessRequest bad_directory = shell_request("exit 0");
    bad_directory.working_directory = "/no/such/dir";
    // Pointers keep the braced list from copying the requests.
    for (const ProcessRequest* request : {&missing, &bad_environment, &bad_directory}) {
        auto result = run_supervised(*request);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_TRUE(result->spawn_failed);
        EXPECT_FALSE(result->spawn_error.empty());
        EXPECT_FALSE(result->exited);
        // No real exit status is negative, so -1 can't be mistaken for one.
        EXPECT_EQ(result->exit_code, -1);
        EXPECT_FALSE(run_succeeded(*result));
    }
}

// A request that names no program is a mistake of the caller, so it comes back as an error, unlike
// a named program that fails to start.
TEST(BuildPlatformSupervisor, EmptyExecutableIsAnError) {
    auto result = run_supervised(ProcessRequest{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().message, "run_supervised: executable path must not be empty");
}

TEST(BuildPlatformSupervisor, EnvironmentAndWorkingDirectoryReachTheChild) {
    ZarnTest::ScratchDir scratch("supervisor_env_");
    ProcessRequest request = fixture_request({"env", "cwd"});
    request.env_mode = EnvironmentMode::Empty;
    request.env_set = {{"B", "2"}, {"A", "1"}};
    // The child reports its directory with links resolved, so the expected path is made canonical
    // too; a temporary directory reached through a link would otherwise not match.
    request.working_directory = fs::canonical(scratch.path());
    auto result = run_supervised(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The length 8 is needed because the literal holds NUL bytes: "A=1" and "B=2" with one NUL
    // each make 4 + 4. Without it the string would end after "A=1". The variables come out in name
    // order although B was set first, and nothing inherited appears among them.
    EXPECT_EQ(result->stdout_text, std::string("A=1\0B=2\0", 8) + fs::canonical(scratch.path()).string() + "\n");

    // A mode outside the three counts as Inherit.
    ZarnTest::ScopedEnv marker("ZARN_SUPERVISOR_MARKER", "kept");
    // printf %s adds no newline, so the captured text is the bare value.
    request = shell_request("printf %s \"$ZARN_SUPERVISOR_MARKER\"");
    request.env_mode = static_cast<EnvironmentMode>(7);
    result = run_supervised(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->stdout_text, "kept");
}

TEST(BuildPlatformSupervisor, OutputBeyondTheLimitIsCutOrFails) {
    // The child writes 9000000 bytes against the default limit of 8388608, so the last 611392 are
    // dropped. It must still reach its own exit, so reading has to go on after the capture is
    // full; a child blocked on a full pipe would never get there.
    ProcessRequest request = fixture_request({"out-bytes:9000000"});
    auto cut = run_supervised(request);
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    EXPECT_EQ(cut->stdout_text.size(), 8388608U);
    EXPECT_EQ(cut->stdout_text, ZarnTest::fixture_pattern(8388608));
    EXPECT_TRUE(cut->stdout_truncated);
    EXPECT_FALSE(cut->stderr_truncated);
    EXPECT_TRUE(cut->output_truncated);
    EXPECT_TRUE(cut->exited);
    // Lost output alone makes a run count as unsuccessful, even when the child exited by itself.
    EXPECT_FALSE(run_succeeded(*cut));

    // With the flag set, the same request gives an error that names the stream and the limit, and
    // no partial output is returned.
    request.fail_on_output_limit = true;
    auto failed = run_supervised(request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, 9);
    EXPECT_EQ(failed.error().message, "Process stdout output exceeded limit (8388608 bytes)");
}

TEST(BuildPlatformSupervisor, LargeInputAndBothOutputsAtOnce) {
    ProcessRequest cat;
    cat.executable = "cat";
    // 5U << 20 is 5242880 bytes: below the capture limit but far more than a pipe holds. The
    // supervisor has to read while it writes; if it sent all the input first, cat would block on
    // its full output and both sides would wait forever.
    cat.stdin_data = ZarnTest::fixture_pattern(5U << 20);
    auto echoed = run_supervised(cat);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_TRUE(run_succeeded(*echoed));
    EXPECT_EQ(echoed->stdout_text, cat.stdin_data);

    // The child fills stdout, then stderr, then stdout again, so draining one stream to its end
    // before touching the other would deadlock. The pattern starts afresh for each step, hence the
    // two joined pieces in the expected stdout.
    auto both = run_supervised(fixture_request({"out-bytes:3000000", "err-bytes:3000000", "out-bytes:1000"}));
    ASSERT_TRUE(both.has_value()) << both.error().message;
    EXPECT_TRUE(run_succeeded(*both));
    EXPECT_EQ(both->stdout_text, ZarnTest::fixture_pattern(3000000) + ZarnTest::fixture_pattern(1000));
    EXPECT_EQ(both->stderr_text, ZarnTest::fixture_pattern(3000000));
}

// A line ends at '\n' and loses at most one '\r' before it, so "three\r\r\n" arrives as "three\r".
// Empty lines are delivered, and so is a last line with no newline. The captured text keeps the
// raw bytes, carriage returns included.
TEST(BuildPlatformSupervisor, CallbacksGetEachLine) {
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    // The doubled backslashes leave the escapes for the shell's printf to turn into bytes.
    ProcessRequest request = shell_request("printf 'one\\ntwo\\r\\n\\nthree\\r\\r\\nlast'; printf 'e1\\ne2' >&2");
    // The view is copied into a string at once, so the test doesn't depend on how long the
    // supervisor's buffer lives.
    request.on_stdout = [&](std::string_view line) { out_lines.emplace_back(line); };
    request.on_stderr = [&](std::string_view line) { err_lines.emplace_back(line); };
    auto result = run_supervised(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two", "", "three\r", "last"}));
    EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(result->stdout_text, "one\ntwo\r\n\nthree\r\r\nlast");
}

// The child prints the pid of a grandchild that would live 30 s, then exits. The supervisor gives
// the rest of the process group 500 ms and then kills it. The child's own exit decides success, so
// the run still counts as successful.
TEST(BuildPlatformSupervisor, GroupMemberIsWaitedForThenKilled) {
    ProcessRequest request = fixture_request({"grandchild:30000"});
    request.group_wait_ms = 500;
    const auto start = Clock::now();
    auto result = run_supervised(request);
    const auto took = elapsed_since(start);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(run_succeeded(*result));
    // The lower bound, 50 ms under the group wait, shows that the wait took place; the upper one
    // shows that nobody sat out the grandchild's 30 s.
    EXPECT_GE(took, milliseconds{450});
    EXPECT_LT(took, milliseconds{5000});
    // stoi stops at the newline after the number.
    const pid_t grandchild = std::stoi(result->stdout_text);
    EXPECT_FALSE(process_exists(grandchild)) << grandchild;
}

TEST(BuildPlatformSupervisor, BackgroundShellJobIsKilledAfterTheGroupWait) {
    // All three streams of the background job point at /dev/null, so it holds none of the
    // supervisor's pipes. End of output therefore says nothing about it, and the wait has to watch
    // the process group itself. $! is the job's pid, and a non-interactive shell leaves the job in
    // its own group.
    ProcessRequest request = shell_request("sleep 30 </dev/null >/dev/null 2>&1 & echo $!; exit 0");
    request.group_wait_ms = 500;
    const auto start = Clock::now();
    auto result = run_supervised(request);
    const auto took = elapsed_since(start);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(run_succeeded(*result));
    EXPECT_GE(took, milliseconds{450});
    EXPECT_LT(took, milliseconds{5000});
    EXPECT_FALSE(process_exists(std::stoi(result->stdout_text)));
}

// The child is done after about 100 ms, and the group wait starts then. The deadline keeps
// counting from the start of the run, so it ends that wait too.
TEST(BuildPlatformSupervisor, TimeoutCoversTheGroupWait) {
    ProcessRequest request = fixture_request({"grandchild:30000", "sleep:100"});
    // The child must exit well inside the time-out even when a loaded machine starts a sanitized
    // child slowly; the group wait alone would last 20 s, so ending near 3 s shows the time-out
    // cut it short.
    request.timeout_ms = 3000;
    request.group_wait_ms = 20000;
    const auto start = Clock::now();
    auto result = run_supervised(request);
    const auto took = elapsed_since(start);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_TRUE(result->exited);  // the child's own status is kept
    EXPECT_EQ(result->exit_code, 0);
    // Exit code 0 isn't enough: a run that hit its deadline is never a success.
    EXPECT_FALSE(run_succeeded(*result));
    EXPECT_GE(took, milliseconds{2950});
    EXPECT_LT(took, milliseconds{15000});
    EXPECT_FALSE(process_exists(std::stoi(result->stdout_text)));
}

TEST(BuildPlatformSupervisor, StopDuringTheGroupWait) {
    std::stop_source source;
    std::promise<void> printed;
    ProcessRequest request = fixture_request({"grandchild:30000"});
    request.group_wait_ms = 30000;
    // A promise can be set only once, so this relies on the child printing a single line; a second
    // one would make set_value throw.
    request.on_stdout = [&](std::string_view) { printed.set_value(); };
    // The thread joins when it is destroyed, which comes before the destruction of source and
    // printed because it is declared after them.
    std::jthread stopper([&, ready = printed.get_future()]() mutable {
        ready.wait();
        // The child exits right after printing; a second leaves room for a loaded machine.
        std::this_thread::sleep_for(milliseconds{1000});
        source.request_stop();
    });
    const auto start = Clock::now();
    auto result = run_supervised(request, source.get_token());
    const auto took = elapsed_since(start);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // A stop and a time-out are told apart by separate flags, and the child's own exit, which came
    // before the stop, is still reported.
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->exited);
    EXPECT_LT(took, milliseconds{15000});  // far below the 30000 ms group wait
    EXPECT_FALSE(process_exists(std::stoi(result->stdout_text)));
}

// The deadline comes at 3000 ms, SIGTERM is ignored, and SIGKILL follows 100 ms later. Here the
// child itself is what dies, so there is no exit status to keep, unlike in the group wait tests.
TEST(BuildPlatformSupervisor, ChildThatIgnoresTermIsKilledAfterTheGrace) {
    ProcessRequest request = fixture_request({"ignore-term", "sleep:30000"});
    // Long enough for a sanitized child on a loaded machine to ignore SIGTERM before it comes.
    request.timeout_ms = 3000;
    request.kill_grace_ms = 100;
    auto result = run_supervised(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->exited);
    EXPECT_EQ(result->signal_number, SIGKILL);
}

TEST(BuildPlatformSupervisor, EndlessWriterTimesOut) {
    ProcessRequest request = fixture_request({"spew"});
    request.timeout_ms = 3000;  // time for a loaded machine to fill the capture before the deadline
    // Reaching the cap doesn't end the run, because fail_on_output_limit is off; only the deadline
    // stops this child. The capture stays at exactly 65536 bytes however much was written.
    request.max_stdout_bytes = 65536;
    auto result = run_supervised(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_TRUE(result->stdout_truncated);
    EXPECT_EQ(result->stdout_text.size(), 65536U);
}

// Lookup runs inside a scratch directory that holds an executable "sh" of its own, which a bare
// name must never find.
class BuildPlatformResolve : public ::testing::Test {
  protected:
    void SetUp() override {
        make_executable(dir_ / "sh");
        make_executable(dir_ / "tool");
        // Directories normally carry execute bits, so a lookup that tested only those would accept
        // this one as a program.
        fs::create_directories(dir_ / "dir_entry" / "sh");
        fs::create_directories(dir_ / "plain_entry");
        ZarnTest::write_text(dir_ / "plain_entry" / "sh", "#!/bin/sh\n");
        // With no execute bit at all, even root can't run the file, so the case holds for any
        // user.
        fs::permissions(dir_ / "plain_entry" / "sh", static_cast<fs::perms>(0644));
    }

    static void make_executable(const fs::path& path) {
        ZarnTest::write_text(path, "#!/bin/sh\nexit 0\n");
        // The mode is set after writing, so the umask can't take bits away.
        fs::permissions(path, static_cast<fs::perms>(0755));
    }

    // Members are initialised in order of declaration, so scratch_ must stay above dir_. The
    // canonical form matters because results built from the current directory are compared with
    // dir_ as text.
    ZarnTest::ScratchDir scratch_{"supervisor_resolve_"};
    fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(BuildPlatformResolve, SearchSkipsEmptyRelativeAndUnusableEntries) {
    // Standing in dir_ gives the cases their force: an empty or "." entry, if searched, would find
    // the local "sh" and return it instead of /bin/sh.
    ZarnTest::ScopedCwd cwd(dir_);
    struct Case {
        std::string name;
        std::string search;
        std::optional<fs::path> expected;
    };
    const std::string dirs = (dir_ / "dir_entry").string() + ":" + (dir_ / "plain_entry").string();
    // Quotes around an entry are removed before it is judged, so "\"/bin\"" works while
    // "\"\":\".\"" comes down to an empty and a relative entry, both skipped. "plain_entry/.."
    // does lead to the directory holding "tool", but it is relative and so is not searched.
    const Case cases[] = {
        {"sh", "/nonexistent::/bin", fs::path("/bin/sh")},
        {"sh", ".:/bin", fs::path("/bin/sh")},
        {"sh", dirs + ":/bin", fs::path("/bin/sh")},  // a directory and a non-executable file are passed over
        {"sh", "\"/bin\"", fs::path("/bin/sh")},
        {"sh", "/bin/", fs::path("/bin/sh")},
        {"sh", "", std::nullopt},  // the current directory is never searched
        {"sh", "/nonexistent:", std::nullopt},
        {"sh", "\"\":\".\"", std::nullopt},
        {"tool", "plain_entry/..", std::nullopt},
        {"tool", dir_.string(), dir_ / "tool"},
        {"", "/bin", std::nullopt},
        {"no-such-tool-here", "/bin:/usr/bin", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in '" + c.search + "'");
        EXPECT_EQ(resolve_executable(c.name, c.search), c.expected);
    }
}

// A name with a slash bypasses the search, so the useless "/nonexistent" makes no difference. Path
// equality compares element by element without touching the disk, so "plain_entry/../tool" passes
// only if the result has its ".." resolved. The check for a runnable regular file still applies.
TEST_F(BuildPlatformResolve, PathsAreTakenDirectly) {
    ZarnTest::ScopedCwd cwd(dir_);
    struct Case {
        std::string name;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"./tool", dir_ / "tool"},
        {"plain_entry/../tool", dir_ / "tool"},
        {(dir_ / "tool").string(), dir_ / "tool"},
        {"./dir_entry/sh", std::nullopt},
        {"./plain_entry/sh", std::nullopt},
        {"./missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_executable(c.name, "/nonexistent"), c.expected);
    }
}

TEST_F(BuildPlatformResolve, EnvironmentPathIsTheDefault) {
    ZarnTest::ScopedCwd cwd(dir_);
    {
        // The empty entry between the colons would mean the current directory to a shell; here it
        // must not turn up the local "sh".
        ZarnTest::ScopedEnv path("PATH", "/nonexistent::/bin");
        EXPECT_EQ(resolve_executable("sh"), fs::path("/bin/sh"));
    }
    {
        // With PATH unset there is no built-in fallback list, so even "sh" isn't found. The braces
        // end the earlier override before this one starts.
        ZarnTest::ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(resolve_executable("sh"), std::nullopt);
    }
}

TEST_F(BuildPlatformResolve, LinkedCandidateKeepsItsLinkName) {
    fs::create_symlink(dir_ / "tool", dir_ / "plain_entry" / "linked");
    // The result must name the link, not dir_ / "tool". A program that acts on the name it is
    // called by would behave differently if the link were resolved.
    EXPECT_EQ(resolve_executable("linked", (dir_ / "plain_entry").string()), dir_ / "plain_entry" / "linked");
}

}  // namespace
