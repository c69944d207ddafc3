// spawn: the started program, start-up failures, validation, environment, descriptors, PATH search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "System/Process/Descriptors.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/Process/Spawn.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"
#include "support/ScopedEnv.hpp"

// Starts real child processes through spawn and checks what they print, how they end and what a
// refused start leaves behind. Most tests fill a SpawnOptions, often with arguments that tell a
// fixture program what to report, then read the child's pipes to the end before waiting for it.
// Several failure tests take a list of open descriptors before the call and compare it afterwards,
// so anything left open shows up. Tests that close standard descriptors, change directory or lower
// limits do it inside run_forked and pass their verdict back through the exit code, since such
// changes would otherwise outlast the test.
extern char** environ;

namespace {

using namespace Zarn::Process;
using std::chrono::milliseconds;
using ZarnTest::fixture_options;
using ZarnTest::open_descriptors;
using ZarnTest::read_to_end;

constexpr milliseconds kDefaultGrace{-1};

// Runs the options to completion and returns what the child wrote to stdout.
std::string stdout_of(const SpawnOptions& options, int expected_exit = 0) {
    auto child = spawn(options);
    if (!child) {
        // The ASSERT macros of GoogleTest return void and cannot be used in a function that
        // returns a string, so the failure is recorded by hand and the caller gets an empty
        // string.
        ADD_FAILURE() << child.error().message;
        return {};
    }
    // Must come before the read: a child that reads stdin to its end would otherwise keep waiting
    // for input while this side waits for its output.
    child->close_stdin();
    // Reading before waiting keeps a child with more output than a pipe holds from blocking
    // forever. Stderr is not read here, so the helper suits children that write little or nothing
    // there.
    std::string output = read_to_end(child->stdout_fd());
    // A default-constructed stop token can never be asked to stop, so the wait is not cut short
    // from this side.
    auto status = child->wait_blocking(milliseconds{0}, {}, kDefaultGrace);
    EXPECT_TRUE(status && status->exited && status->exit_code == expected_exit) << output;
    return output;
}

// Every entry must end in NUL, and text after the last one is dropped: "A=1\0B=2\0" gives two
// entries, while "A=1\0B" gives only "A=1". Empty text gives an empty list.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

// True only when this process has no children at all: waitpid returns 0 while a child still runs
// and its pid when one has ended without being waited for. The latter call also reaps that child,
// so a second call may answer differently. Children of earlier tests count too, so each must have
// been waited for.
bool no_zombie_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessSpawn, ShellOutputExitStatusGroupAndDebugLine) {
    Zarn::Log::reset_for_testing();
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_min_level(Zarn::Log::Level::Debug);
    std::vector<std::string> lines;
    std::string location;
    // The sink holds references to locals of this test, which is why the log is reset straight
    // after spawn, before the first ASSERT that could leave the function.
    Zarn::Log::register_sink(
        [&](auto, std::string_view category, std::string_view text, const std::source_location& where) {
            if (category == "Process") {
                lines.emplace_back(text);
                location = where.file_name();
            }
        });

    SpawnOptions options;
    options.executable = "sh";
    options.args = {"-c", "echo hi; exit 3"};
    auto child = spawn(options);
    Zarn::Log::reset_for_testing();
    ASSERT_TRUE(child) << child.error().message;

    EXPECT_EQ(read_to_end(child->stdout_fd()), "hi\n");
    auto status = child->wait_blocking(milliseconds{0}, std::stop_token{}, milliseconds{-1});
    ASSERT_TRUE(status);
    // The last field is the raw wait status, which carries the exit code in its second byte: 3 *
    // 256 = 768.
    EXPECT_EQ(*status, (ExitStatus{true, 3, 0, 768}));
    // The options leave the group setting alone, so this pins the default: the child leads a new
    // process group whose id is its own pid.
    EXPECT_EQ(child->pgid(), child->pid());
    EXPECT_TRUE(child->owns_process_group());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("spawn: 'sh' pid={}", child->pid()));
    // The recorded place must be where the library logs, not this test, which also calls spawn.
    EXPECT_NE(location.find("src/System/Process"), std::string::npos) << location;
}

TEST(ProcessSpawn, StartupFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        SpawnOptions options;
        std::int32_t code;
        std::string message;
    };
    SpawnOptions missing_program;
    missing_program.executable = "no-such-prog-xyz";
    SpawnOptions missing_directory;
    missing_directory.executable = "sh";
    missing_directory.working_directory = "/nonexistent-zarn-directory";
    SpawnOptions missing_absolute;
    missing_absolute.executable = "/nonexistent-zarn-directory/prog";
    // All three cases fail with ENOENT, so only the code and the message tell the steps apart: 2
    // for changing directory, 6 for running the program.
    const std::vector<Case> cases = {
        {"program not on PATH", missing_program, 6,
         "Process::spawn: exec failed 'no-such-prog-xyz' (errno=2: No such file or directory)"},
        {"working directory missing", missing_directory, 2,
         "Process::spawn: chdir failed 'sh' (errno=2: No such file or directory)"},
        {"absolute path missing", missing_absolute, 6,
         "Process::spawn: exec failed '/nonexistent-zarn-directory/prog' (errno=2: No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = open_descriptors();
        auto child = spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(child.error().code, c.code);
        EXPECT_EQ(child.error().message, c.message);
        EXPECT_EQ(child.error().system_error.value(), ENOENT);
        EXPECT_EQ(open_descriptors(), before);
        // By the time spawn returns its error, a child that failed before running the program must
        // already have been reaped, because the caller gets no object to wait on.
        EXPECT_TRUE(no_zombie_left());
    }
}

TEST(ProcessSpawn, ValidationComesBeforeAnyPipe) {
    struct Case {
        const char* name;
        SpawnOptions options;
        std::string message;
    };
    SpawnOptions empty;
    SpawnOptions nul_argument;
    nul_argument.executable = "sh";
    // The explicit length of 7 keeps the bytes after the NUL; built from the bare literal, the
    // string would end at "exit" and be valid. The length 8 of the executable below serves the
    // same purpose.
    nul_argument.args = {"-c", std::string("exit\0 0", 7)};
    SpawnOptions empty_directory;
    empty_directory.executable = "sh";
    // A directory that is set but empty is refused, unlike one that is left unset.
    empty_directory.working_directory = "";
    SpawnOptions nul_path;
    nul_path.executable = std::string("/bin/s\0h", 8);
    const std::vector<Case> cases = {
        {"empty executable", empty, "Process::spawn: executable path cannot be empty"},
        {"NUL in argument", nul_argument, "Process::spawn: argument contains NUL byte"},
        {"empty working directory", empty_directory, "Process::spawn: invalid working_directory"},
        {"NUL in executable", nul_path, "Process::spawn: executable path contains NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = open_descriptors();
        auto child = spawn(c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code, 1);
        EXPECT_EQ(child.error().message, c.message);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(ProcessSpawn, PayloadLimitCountsResolvedPathArgumentsAndEnvironment) {
    // "/bin/sh" (8) + "-c" (3) + "exit 0" (7) + three fillers; no single string may exceed the
    // kernel's per-string limit, so the bulk is split.
    auto options_of_size = [](std::size_t total) {
        SpawnOptions options;
        options.executable = "/bin/sh";
        // Without the parent's variables the payload depends only on the strings set here, so the
        // total is exact on every machine.
        options.environment.mode = EnvironmentMode::Empty;
        options.environment.set_vars = {{"A", "b"}};  // "A=b" counts 4
        // Every string counts with its closing NUL; the final 3 are those of the fillers. For
        // 262144 this leaves 262119 letters, split into 100000, 100000 and 62119. A total below
        // 200025 would make the unsigned subtraction further down wrap around.
        const std::size_t fillers = total - 8 - 3 - 7 - 4 - 3;
        // After the command text, sh -c takes further arguments as $0, $1 and so on, so the
        // fillers add bytes without changing what runs.
        options.args = {"-c", "exit 0", std::string(100000, 'a'), std::string(100000, 'b'),
                        std::string(fillers - 200000, 'c')};
        return options;
    };
    auto at_limit = spawn(options_of_size(262144));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    auto status = at_limit->wait_blocking(milliseconds{0}, {}, kDefaultGrace);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 0);

    auto over = spawn(options_of_size(262145));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, 14);
    EXPECT_EQ(over.error().message, "Process::spawn: argv+env payload (262145 bytes) exceeds limit (262144)");
}

TEST(ProcessSpawn, EnvironmentFollowsThePolicy) {
    auto environment_of = [](EnvironmentPolicy policy) {
        auto options = fixture_options({"env"});
        options.environment = std::move(policy);
        return split_nul(stdout_of(options));
    };

    EnvironmentPolicy empty_with_one;
    empty_with_one.mode = EnvironmentMode::Empty;
    // The value itself holds '=', and it must arrive whole: only the first '=' of an entry ends
    // the name.
    empty_with_one.set_vars = {{"A", "x=y"}};
    EXPECT_EQ(environment_of(empty_with_one), std::vector<std::string>{"A=x=y"});

    std::vector<std::string> parent;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Entries of environ without '=' are left out of the expectation, since the child is not
        // meant to receive them. The remaining ones must arrive in the parent's order.
        if (std::string_view(*entry).find('=') != std::string_view::npos) parent.emplace_back(*entry);
    }
    EXPECT_EQ(environment_of({}), parent);

    ZarnTest::ScopedEnv inherited("ZARN_PROCESS_TEST_VAR", "parent");
    EnvironmentPolicy reset;
    // The same name is both unset and set. The unset applies to the inherited value and the new
    // one is appended, so the variable must appear exactly once, as the last entry.
    reset.unset = {"ZARN_PROCESS_TEST_VAR"};
    reset.set_vars = {{"ZARN_PROCESS_TEST_VAR", "child"}};
    const auto reset_env = environment_of(reset);
    ASSERT_FALSE(reset_env.empty());
    EXPECT_EQ(reset_env.back(), "ZARN_PROCESS_TEST_VAR=child");
    EXPECT_EQ(std::count_if(reset_env.begin(), reset_env.end(),
                            [](const std::string& e) { return e.starts_with("ZARN_PROCESS_TEST_VAR="); }),
              1);

    EnvironmentPolicy allow;
    allow.mode = EnvironmentMode::Allowlist;
    allow.allowlist = {"ZARN_PROCESS_TEST_VAR"};
    allow.set_vars = {{"EXTRA", ""}};
    // Allowed variables from the parent come before those of set_vars, and an empty value still
    // yields an entry, "EXTRA=".
    EXPECT_EQ(environment_of(allow), (std::vector<std::string>{"ZARN_PROCESS_TEST_VAR=parent", "EXTRA="}));
}

TEST(ProcessSpawn, PathIsLookedUpInTheParentsPathWhenThePolicyRemovesIt) {
    const char* old_path = std::getenv("PATH");
    // The text behind old_path is copied into a new string before PATH changes; the pointer must
    // not be used after that, as changing the environment may invalidate it.
    ZarnTest::ScopedEnv path("PATH", std::string(ZARN_BIN_DIR) + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    SpawnOptions options = fixture_options({"env"});
    options.executable = "process_fixture";
    options.environment.unset = {"PATH"};
    const auto child_env = split_nul(stdout_of(options));
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(child_env.empty());
    for (const auto& entry : child_env) EXPECT_FALSE(entry.starts_with("PATH=")) << entry;
}

TEST(ProcessSpawn, InvalidEnvironmentEntriesAreRefused) {
    struct Case {
        const char* name;
        EnvironmentPolicy policy;
        std::optional<std::string> message;  // empty: accepted
    };
    auto policy = [](EnvironmentMode mode, std::vector<std::string> allowlist,
                     std::vector<std::pair<std::string, std::string>> set_vars, std::vector<std::string> unset) {
        EnvironmentPolicy p;
        p.mode = mode;
        p.allowlist = std::move(allowlist);
        p.set_vars = std::move(set_vars);
        p.unset = std::move(unset);
        return p;
    };
    using M = EnvironmentMode;
    // The arguments of policy run mode, allowlist, set_vars, unset. Unset names are checked in
    // every mode, while allowlist keys are checked only when the mode uses them. The policy with
    // two faults fixes the order: the unset name is reported first.
    const std::vector<Case> cases = {
        {"empty unset name", policy(M::Inherit, {}, {}, {""}), "SpawnOptions: invalid unset environment variable key"},
        {"unset name with '='", policy(M::Empty, {}, {}, {"A=B"}),
         "SpawnOptions: invalid unset environment variable key"},
        {"allowlist key with '='", policy(M::Allowlist, {"A=B"}, {}, {}),
         "SpawnOptions: invalid allowlist environment key"},
        {"allowlist unchecked under Inherit", policy(M::Inherit, {"A=B"}, {}, {}), std::nullopt},
        {"unset reported before allowlist", policy(M::Allowlist, {"A=B"}, {}, {""}),
         "SpawnOptions: invalid unset environment variable key"},
        {"set_vars name with '='", policy(M::Empty, {}, {{"A=B", "x"}}, {}),
         "SpawnOptions: invalid environment key/value in set_vars"},
        {"set_vars empty name", policy(M::Empty, {}, {{"", "x"}}, {}),
         "SpawnOptions: invalid environment key/value in set_vars"},
        {"set_vars NUL in value", policy(M::Empty, {}, {{"A", std::string("x\0y", 3)}}, {}),
         "SpawnOptions: invalid environment key/value in set_vars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = fixture_options({});
        options.environment = c.policy;
        auto child = spawn(options);
        if (!c.message) {
            ASSERT_TRUE(child) << child.error().message;
            // Waiting reaps the accepted child, which no_zombie_left in another test would
            // otherwise count.
            EXPECT_TRUE(child->wait_blocking(milliseconds{0}, {}, kDefaultGrace));
            continue;
        }
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code, 1);
        EXPECT_EQ(child.error().message, *c.message);
    }
}

TEST(ProcessSpawn, ChildSeesOnlyStandardDescriptorsAndNoBlockedSignals) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "descriptor walk fallback" : "close_range");
        std::vector<int> extra;
        // More than one 128-descriptor batch of the fallback walk, none of them close-on-exec.
        for (int i = 0; i < 300; ++i) extra.push_back(::open("/dev/null", O_RDONLY));
        sigset_t block, previous;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        // A signal mask passes through both fork and exec, so the child would start with SIGINT
        // and SIGTERM blocked unless spawn clears it.
        pthread_sigmask(SIG_BLOCK, &block, &previous);
        Detail::set_close_range_disabled_for_testing(fallback);

        // stdout_of reports problems without leaving this test, so the switch, the mask and the
        // descriptors are put back even when the child fails.
        const auto output = stdout_of(fixture_options({"list-fds", "sigblk"}));

        Detail::set_close_range_disabled_for_testing(false);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        for (const int fd : extra) ::close(fd);
        // The sixteen zero hex digits are a 64-signal mask with nothing blocked.
        EXPECT_EQ(output, "0 1 2\n0000000000000000\n");
    }
}

// Runs in a forked copy because the call under test would also close descriptors that the test
// runner needs.
TEST(ProcessSpawn, DescriptorWalkClosesEverythingButTheKeptOne) {
    const auto outcome = ZarnTest::run_forked([] {
        int keep = -1;
        // Only the last descriptor is remembered, so the 399 opened before it must be gone
        // afterwards. Were the last open to fail, keep would be -1 and the comparison would fail.
        for (int i = 0; i < 400; ++i) keep = ::open("/dev/null", O_RDONLY);
        Detail::close_fds_from_except(keep);
        const auto left = open_descriptors();
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        FORKED_CHECK((left == std::vector<int>{0, 1, 2, keep}));
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

// New descriptors take the lowest free numbers, so with 0, 1 and 2 closed the pipes of spawn may
// land on the very numbers the child needs for its standard streams, where moving one end could
// overwrite another.
TEST(ProcessSpawn, ParentWithStandardDescriptorsClosedStillGetsWorkingPipes) {
    const auto outcome = ZarnTest::run_forked([] {
        ::close(0);
        ::close(1);
        ::close(2);
        auto child = spawn(fixture_options({"echo-stdin", "err:E", "list-fds"}));
        // Stderr is closed here, so each step returns its own code to tell the outer test which
        // one failed.
        if (!child) return 10;
        const std::string ping = "ping";
        if (::write(child->stdin_fd(), ping.data(), ping.size()) != 4) return 11;
        child->close_stdin();
        // The echoed "ping" has no newline, so the descriptor list follows it directly. Stderr can
        // wait its turn because its single byte fits in the pipe.
        if (read_to_end(child->stdout_fd()) != "ping0 1 2\n") return 12;
        if (read_to_end(child->stderr_fd()) != "E") return 13;
        auto status = child->wait_blocking(milliseconds{0}, {}, kDefaultGrace);
        if (!status || status->exit_code != 0) return 14;
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(ProcessSpawn, StreamsWithoutPipesAreInherited) {
    auto options = fixture_options({});
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    options.new_process_group = false;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_EQ(child->stdout_fd(), -1);
    EXPECT_EQ(child->stderr_fd(), -1);
    EXPECT_FALSE(child->owns_process_group());
    // The child stays in the test runner's own group, which is why it must not claim to own it.
    EXPECT_EQ(child->pgid(), ::getpgrp());
    EXPECT_TRUE(child->wait_blocking(milliseconds{0}, {}, kDefaultGrace));
}

void make_executable_link(const std::filesystem::path& where) {
    std::filesystem::create_symlink(ZarnTest::process_fixture_path(), where);
}

// Without an execute bit the file must be passed over; had it been run after all, the output would
// read "wrong". The temporary stream is closed at the end of its statement, so the text is written
// before the permissions change.
void make_plain_file(const std::filesystem::path& where) {
    std::ofstream(where) << "#!/bin/sh\necho wrong\n";
    std::filesystem::permissions(where, std::filesystem::perms(0644));
}

TEST(ProcessSpawn, PathSearchSkipsDirectoriesAndFilesThatCannotRun) {
    Zarn::FileSystem::TempDir scratch("zarn-process-path-");
    std::filesystem::create_directories(scratch / "a" / "tool");
    std::filesystem::create_directories(scratch / "b");
    std::filesystem::create_directories(scratch / "c");
    make_plain_file(scratch / "b" / "tool");
    make_executable_link(scratch / "c" / "tool");

    SpawnOptions options;
    options.executable = "tool";
    options.args = {"out:ran"};
    // The search follows the PATH given to the child. In "a" the name is a directory, in "b" a
    // file without execute permission, and only "c" holds a program that runs. The slash after "b"
    // covers an entry that already ends in one.
    options.environment.set_vars = {
        {"PATH", (scratch / "a").native() + ":" + (scratch / "b").native() + "/:" + (scratch / "c").native()}};
    EXPECT_EQ(stdout_of(options), "ran");
}

// Bare names never run a file relative to the working directory, whatever PATH holds.
TEST(ProcessSpawn, PathSearchNeverRunsRelativeFiles) {
    Zarn::FileSystem::TempDir scratch("zarn-process-relative-");
    std::filesystem::create_directories(scratch / "parent" / "bin");
    std::filesystem::create_directories(scratch / "work" / "bin");
    // Every place that a relative lookup could reach, from the parent's directory or the child's,
    // holds a runnable "tool", so a wrong lookup would start successfully instead of failing
    // quietly.
    for (const auto* dir : {"parent", "work", "parent/bin", "work/bin"}) make_executable_link(scratch / dir / "tool");

    // By long Unix custom an empty PATH entry means the current directory, hence the empty text
    // and the lone colons beside "." and "bin".
    for (const auto& path : std::vector<std::optional<std::string>>{"", ":", ".", "bin", "::.:", std::nullopt}) {
        SCOPED_TRACE(path ? "PATH '" + *path + "'" : "no PATH");
        const auto outcome = ZarnTest::run_forked([&] {
            FORKED_CHECK(::chdir((scratch / "parent").c_str()) == 0);
            if (path) {
                ::setenv("PATH", path->c_str(), 1);
            } else {
                ::unsetenv("PATH");
            }
            const auto before = open_descriptors();
            SpawnOptions options;
            options.executable = "tool";
            options.working_directory = scratch / "work";
            auto child = spawn(options);
            FORKED_CHECK(!child);
            FORKED_CHECK(child.error().code == 6);
            FORKED_CHECK(child.error().message ==
                         "Process::spawn: exec failed 'tool' (errno=2: No such file or directory)");
            FORKED_CHECK(open_descriptors() == before);
            FORKED_CHECK(no_zombie_left());
            return 0;
        });
        EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
    }
}

TEST(ProcessSpawn, RelativeTextsRunInTheWorkingDirectory) {
    Zarn::FileSystem::TempDir scratch("zarn-process-workdir-");
    std::filesystem::create_directories(scratch / "work");
    make_executable_link(scratch / "work" / "tool");
    struct Case {
        const char* executable;
        bool search_path;
    };
    // The slash in "./tool" rules out a PATH search even though it is allowed; the bare "tool" is
    // taken as a file only because the search is off. Both are resolved after the change into
    // "work".
    for (const auto& c : {Case{"./tool", true}, Case{"tool", false}}) {
        SCOPED_TRACE(c.executable);
        SpawnOptions options;
        options.executable = c.executable;
        options.search_path = c.search_path;
        options.args = {"out:ran", "cwd"};
        options.working_directory = scratch / "work";
        // The fixture reports the resolved directory, so the expectation is made canonical in case
        // the temporary directory is reached through a symbolic link.
        EXPECT_EQ(stdout_of(options), "ran" + std::filesystem::canonical(scratch / "work").native() + "\n");
    }
}

TEST(ProcessSpawn, ExecutableTextIsCleanedAndCutInFailureMessagesOnly) {
    Zarn::FileSystem::TempDir scratch("zarn-process-display-");
    const auto odd = scratch / "odd\nname";
    make_executable_link(odd);

    Zarn::Log::reset_for_testing();
    Zarn::Log::set_enabled(true);
    Zarn::Log::set_min_level(Zarn::Log::Level::Debug);
    std::vector<std::string> lines;
    Zarn::Log::register_sink(
        [&](auto, std::string_view, std::string_view text, const auto&) { lines.emplace_back(text); });
    SpawnOptions options;
    options.executable = odd;
    auto started = spawn(options);
    Zarn::Log::reset_for_testing();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_EQ(lines.size(), 1u);
    // The debug line carries the raw name, newline included; only the failure messages below are
    // cleaned.
    EXPECT_EQ(lines[0], fmt::format("spawn: '{}' pid={}", odd.native(), started->pid()));
    EXPECT_TRUE(started->wait_blocking(milliseconds{0}, {}, kDefaultGrace));

    // The newline and the 0x7f byte each become one space, which is why the expected text ends in
    // a space before the closing quote.
    options.executable = "/nonexistent-zarn-directory/odd\nname\x7f";
    auto failed = spawn(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().message,
        "Process::spawn: exec failed '/nonexistent-zarn-directory/odd name ' (errno=2: No such file or directory)");

    // The text is 28 + 300 = 328 bytes long, and the message keeps the first 256: the directory
    // and 228 of the letters. The missing directory is met first, so the error stays ENOENT
    // despite the very long file name.
    const std::string long_text = "/nonexistent-zarn-directory/" + std::string(300, 'x');
    options.executable = long_text;
    failed = spawn(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Process::spawn: exec failed '" + long_text.substr(0, 256) + "' (errno=2: No such file or directory)");
}

// Forked because lowering the hard limit cannot be undone without privileges.
TEST(ProcessSpawn, FailingPipeCreationLeaksNothing) {
    const auto outcome = ZarnTest::run_forked([] {
        // Make the open descriptors contiguous, then leave room for exactly three more: the stdin
        // pipe fits, the stdout pipe does not.
        auto fds = open_descriptors();
        const int highest = fds.back();
        // Each open takes the lowest free number, so this fills the gaps and ends with one
        // descriptor above the old highest. From 0, 1, 2, 5 it opens 3, 4 and 6, leaving 0 to 6
        // without a hole.
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < highest; fd = ::open("/dev/null", O_RDONLY)) {}
        fds = open_descriptors();
        // The limit is one more than the highest number allowed. With 0 to 6 open it is 10,
        // leaving 7, 8 and 9: the first pipe takes two, and the second finds only one and fails
        // with errno 24.
        const rlimit limit{static_cast<rlim_t>(fds.back() + 1 + 3), static_cast<rlim_t>(fds.back() + 1 + 3)};
        FORKED_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        auto child = spawn(fixture_options({}));
        FORKED_CHECK(!child);
        FORKED_CHECK(child.error().code == 5);
        FORKED_CHECK(child.error().message.starts_with("Process::spawn: pipe2 failed (errno=24"));
        // The two ends of the pipe that did fit must have been closed again.
        FORKED_CHECK(open_descriptors() == fds);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
