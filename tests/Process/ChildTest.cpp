// Child: collecting, waiting with deadlines and stop requests, signalling and terminating
// children and the process groups they lead.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Zarn/System/Process/Spawn.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"

namespace {

using namespace Zarn::Process;
using std::chrono::milliseconds;
using ZarnTest::fixture_options;
using ZarnTest::read_line;

// The status terminate returns when the real one was collected by someone else.
constexpr ExitStatus kInitialStatus{};

// Spawns the fixture with the given steps and throws if that fails, so the tests below work with a
// started child.
Child start(std::vector<std::string> steps) {
    auto child = spawn(fixture_options(std::move(steps)));
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

// Starts a child that has set up its SIGTERM handling before the test goes on.
Child start_ready(std::vector<std::string> setup, std::vector<std::string> then) {
    // Order matters: with {"ignore-term"} and {"sleep:10000"} the steps become ignore-term,
    // out:ready, sleep:10000. The ready line therefore proves that the handling is in place;
    // without it an early SIGTERM could kill the child before it ignores or catches the signal.
    setup.push_back("out:ready\n");
    setup.insert(setup.end(), then.begin(), then.end());
    Child child = start(std::move(setup));
    EXPECT_EQ(read_line(child.stdout_fd()), "ready");
    return child;
}

// Signal 0 delivers nothing and only checks the target. An exited child that nobody has collected
// still counts as existing, so false for our own child means it was reaped.
bool process_exists(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(ProcessChild, TerminateEscalatesOrReturnsTheChildsOwnExit) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        ExitStatus expected;
    };
    // Each expected status gives whether the child exited, its exit code, its signal and the raw
    // wait status. Exit code 3 is 3 << 8, or 768, in raw form, and a death by signal 9 is plain 9.
    // The first child outlasts the 100 ms grace and is killed; the other two end on SIGTERM.
    const std::vector<Case> cases = {
        {"ignores SIGTERM", {"ignore-term"}, {false, -1, 9, 9}},
        {"catches SIGTERM and exits 3", {"catch-term:3"}, {true, 3, 0, 3 << 8}},
        {"dies of SIGTERM", {}, {false, -1, 15, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = start_ready(c.setup, {"sleep:10000"});
        auto status = child.terminate(milliseconds{100});
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(*status, c.expected);
        EXPECT_FALSE(child.running());
        EXPECT_FALSE(child.process_group_alive());
    }
}

TEST(ProcessChild, TerminateOfAnExitedChildSendsNothing) {
    Child child = start({"exit:4"});
    // A time-out of zero means no deadline, not an immediate return, so this waits until the child
    // has exited. Terminate then returns the recorded exit code 4 instead of a signal.
    auto waited = child.wait_blocking(milliseconds{0}, {}, milliseconds{-1});
    ASSERT_TRUE(waited);
    auto status = child.terminate(milliseconds{0});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 4);
}

// The leader exits while its grandchild stays in the group, so running() and process_group_alive()
// have to disagree. Terminate must still act on the remaining member, although the leader's own
// status is long settled.
TEST(ProcessChild, GrandchildKeepsTheGroupAliveUntilTerminated) {
    Child child = start({"grandchild:30000", "exit:0"});
    ASSERT_FALSE(read_line(child.stdout_fd()).empty());  // the member exists before the leader exits
    auto leader = child.wait_blocking(milliseconds{0}, {}, milliseconds{-1});
    ASSERT_TRUE(leader);
    EXPECT_EQ(leader->exit_code, 0);
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(child.process_group_alive());
    // Succeeds although the leader is reaped, because the signal goes to the group, which still
    // has a member.
    EXPECT_TRUE(child.send_signal(0));

    auto status = child.terminate(milliseconds{1000});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code, 0);            // the leader's recorded exit
    EXPECT_FALSE(child.process_group_alive());  // the member is gone or a zombie
    auto again = child.send_signal(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 15);
}

TEST(ProcessChild, DestructorTerminatesTheGroup) {
    long long leader_pid = 0;
    {
        Child child = start_ready({}, {"grandchild:30000", "sleep:30000"});
        // Saved because the handle is gone after the inner scope. A leader killed but not
        // collected would still be found by the check below, so the destructor has to reap it as
        // well.
        leader_pid = child.pid();
        ASSERT_TRUE(process_exists(leader_pid));
    }
    EXPECT_FALSE(process_exists(leader_pid));
}

TEST(ProcessChild, TimeOutAndStopTerminateTheChild) {
    struct Case {
        const char* name;
        milliseconds timeout;
        bool request_stop;
        std::int32_t code;
        std::string message;
    };
    // The second row has a zero time-out, which sets no deadline, so only the stop request can end
    // that wait.
    const std::vector<Case> cases = {
        {"deadline", milliseconds{50}, false, 7, "Process timed out; child terminated"},
        {"stop request", milliseconds{0}, true, 8, "Process wait cancelled; child terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = start({"sleep:10000"});
        std::stop_source source;
        if (c.request_stop) source.request_stop();
        auto status = child.wait_blocking(c.timeout, source.get_token(), milliseconds{100});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code, c.code);
        EXPECT_EQ(status.error().message, c.message);
        // By the time the error is returned the child has been collected, so polling yields its
        // recorded status. The outer check is for success and the inner one for a status being
        // present.
        auto recorded = child.try_wait();
        ASSERT_TRUE(recorded && recorded->has_value());
        EXPECT_EQ((*recorded)->signal, SIGTERM);
    }
}

TEST(ProcessChild, StopRequestedWhileWaitingIsSeenPromptly) {
    Child child = start({"sleep:10000"});
    std::stop_source source;
    // Declared after the source it refers to, so it is destroyed, and thereby joined, first. The
    // wait has no deadline and must be woken by a stop that comes while it is already blocked.
    std::jthread stopper([&source] {
        std::this_thread::sleep_for(milliseconds{50});
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto status = child.wait_blocking(milliseconds{0}, source.get_token(), milliseconds{100});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
}

TEST(ProcessChild, EmptyHandleReportsInvalidChild) {
    Child empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.running());
    EXPECT_EQ(empty.pid(), -1);
    // Each operation on an empty handle fails with code 1 and a message naming itself, without
    // touching any process.
    const std::vector<std::pair<std::string, Zarn::Result::Error>> outcomes = {
        {"Process::Child::try_wait: invalid child", empty.try_wait().error()},
        {"Process::Child::wait_blocking: invalid child",
         empty.wait_blocking(milliseconds{0}, {}, milliseconds{0}).error()},
        {"Process::Child::terminate: invalid child", empty.terminate(milliseconds{0}).error()},
        {"Process::Child::send_signal: invalid child", empty.send_signal(0).error()},
    };
    for (const auto& [message, error] : outcomes) {
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.code, 1);
    }
    // After the move, moved_to is the empty handle and moved_from holds the child, which must
    // still be there to wait for.
    Child moved_to = start({});
    Child moved_from = std::move(moved_to);
    EXPECT_FALSE(moved_to.valid());
    EXPECT_EQ(moved_to.try_wait().error().message, "Process::Child::try_wait: invalid child");
    EXPECT_TRUE(moved_from.wait_blocking(milliseconds{0}, {}, milliseconds{-1}));
}

TEST(ProcessChild, ReapedChildWithoutLiveGroupCannotBeSignalled) {
    // With its own group, the child was the only member, so the group is gone. With a shared
    // group, the other members are not ours to signal. In both cases the pid may be reused after
    // the reap, so sending must be refused.
    for (const bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "own group" : "shared group");
        auto options = fixture_options({});
        options.new_process_group = own_group;
        auto child = spawn(options);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait_blocking(milliseconds{0}, {}, milliseconds{-1}));
        auto sent = child->send_signal(0);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().code, 15);
        EXPECT_EQ(sent.error().message, "Process::Child::send_signal: child already reaped");
    }
}

TEST(ProcessChild, SignalZeroLeavesARunningChildAlone) {
    Child child = start({"sleep:10000"});
    EXPECT_TRUE(child.send_signal(0));
    // Success without a status means that the child is still running.
    auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->has_value());
}

TEST(ProcessChild, MoveAssignmentTerminatesTheRunningTarget) {
    Child target = start({"sleep:10000"});
    // Taken before the assignment, which has to terminate and reap the first child before the
    // handle takes over the second; otherwise that child would run on without an owner.
    const long long first = target.pid();
    target = start({"exit:5"});
    EXPECT_FALSE(process_exists(first));
    auto status = target.wait_blocking(milliseconds{0}, {}, milliseconds{-1});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 5);
}

TEST(ProcessChild, ExitCollectedElsewhereIsReportedByTryWaitAndSettledByTerminate) {
    Child child = start({});
    int raw = 0;
    // Collects the exit behind the handle's back, so the handle's own waitpid finds no such child
    // and fails with ECHILD. Polling reports that failure, while terminate treats the child as
    // gone and returns the initial status.
    ASSERT_EQ(::waitpid(static_cast<pid_t>(child.pid()), &raw, 0), child.pid());
    auto polled = child.try_wait();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message, "Process::Child::try_wait: waitpid failed (errno=10: No child processes)");
    EXPECT_EQ(polled.error().system_error.value(), ECHILD);
    auto status = child.terminate(milliseconds{0});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, kInitialStatus);
}

// A member that refuses our signals (EPERM) keeps the group alive past SIGKILL. Runs in a forked
// process that starts the group as root and then drops to an unprivileged user.
TEST(ProcessChild, UnsignallableMemberMakesTerminateGiveUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a group it then cannot signal";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user 'nobody'";
    // Copied out at once, since getpwnam returns a pointer to storage that a later lookup may
    // overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // Carries the group id back to the test process, which stays root and can therefore still kill
    // the member at the end.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const auto outcome = ZarnTest::run_forked([&] {
        ::close(report[0]);
        Child child = start({"grandchild:60000", "exit:0"});
        (void)read_line(child.stdout_fd());
        const long long pgid = child.pgid();
        // Sent before the checks that may fail, so the test process can clean up the group however
        // the forked one ends.
        FORKED_CHECK(::write(report[1], &pgid, sizeof pgid) == sizeof pgid);
        FORKED_CHECK(child.wait_blocking(milliseconds{0}, {}, milliseconds{-1}).has_value());
        // The group goes first: once the user id is no longer root, setgid would be refused.
        FORKED_CHECK(::setgid(gid) == 0 && ::setuid(uid) == 0);
        // The leader is already reaped and the remaining grandchild still runs as root, so neither
        // SIGTERM nor SIGKILL from the unprivileged user can reach it.
        auto status = child.terminate(milliseconds{0});
        FORKED_CHECK(!status);
        FORKED_CHECK(status.error().code == 7);
        FORKED_CHECK(status.error().message ==
                     "Process::Child::terminate: process group members failed to exit after SIGKILL");
        // Leave without the handle's destructor, which would spend another grace and 5 s on the
        // same member; the test process kills the group below.
        ::_exit(0);
    });
    ::close(report[1]);
    long long pgid = 0;
    const bool got_group = ::read(report[0], &pgid, sizeof pgid) == sizeof pgid;
    ::close(report[0]);
    // A negative pid addresses the whole group. The check for a positive id matters because 0
    // would send SIGKILL to the test process's own group.
    if (got_group && pgid > 0) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
