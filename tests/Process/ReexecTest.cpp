// reexec and enable_subreaper, each in a forked copy of the test process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "System/Process/Descriptors.hpp"
#include "Zarn/System/Process/Reexec.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"

namespace {

using namespace Zarn::Process;

TEST(ProcessReexec, NewImageRunsAndItsStatusEndsTheProcess) {
    const auto outcome = ZarnTest::run_forked([] {
        // The list holds only what follows the program name; /bin/sh sees -c as its first option.
        // A successful exec replaces the forked process, so the shell's 7 becomes the exit code
        // run_forked reports, distinct from the 100 and 101 below.
        auto failed = reexec("/bin/sh", {"-c", "exit 7"}, true);
        return failed ? 100 : 101;  // not reached when the exec works
    });
    EXPECT_EQ(outcome.exit_code, 7) << outcome.diagnostics;
}

TEST(ProcessReexec, FailedExecLeavesEveryDescriptorUsable) {
    const auto outcome = ZarnTest::run_forked([] {
        int ends[2];
        FORKED_CHECK(::pipe(ends) == 0);
        // Taken after the pipe is created, so that both of its ends belong to the set that must
        // survive.
        const auto before = ZarnTest::open_descriptors();
        // Closing is requested, yet the exec fails and the caller carries on. Descriptors may
        // therefore disappear only once the new image is really in place.
        auto failed = reexec("/nonexistent", {}, true);
        FORKED_CHECK(!failed.has_value());
        FORKED_CHECK(failed.error().code == 6);
        FORKED_CHECK(failed.error().message ==
                     "Process::reexec: execv '/nonexistent' failed (errno=2: No such file or directory)");
        FORKED_CHECK(ZarnTest::open_descriptors() == before);
        FORKED_CHECK(::write(ends[1], "ok", 2) == 2);
        char got[2] = {};
        FORKED_CHECK(::read(ends[0], got, 2) == 2 && got[0] == 'o' && got[1] == 'k');
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST(ProcessReexec, EmptyPathIsRefused) {
    // Safe to call in the test process itself, because the empty path is rejected before any exec.
    auto failed = reexec("", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 1);
    EXPECT_EQ(failed.error().message, "Process::reexec: executable is empty");
}

// The new image sees exactly 0 to 2 when descriptors are to be closed, and inherits the rest otherwise.
TEST(ProcessReexec, NewImageSeesOnlyStandardDescriptors) {
    // One way of handling descriptors: fallback switches close_range off so that the other closing
    // path runs, and only_standard is the expected outcome.
    struct Case {
        const char* name;
        bool close_descriptors;
        bool fallback;
        bool only_standard;
    };
    for (const auto& c : {Case{"close_range", true, false, true}, Case{"descriptor walk", true, true, true},
                          Case{"kept", false, false, false}}) {
        SCOPED_TRACE(c.name);
        int output[2];
        // Close-on-exec removes the two original ends at the exec; the copy made on stdout by dup2
        // lacks the flag and carries the listing.
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        const auto outcome = ZarnTest::run_forked([&] {
            ::dup2(output[1], STDOUT_FILENO);
            // Opened without O_CLOEXEC, so these would all reach the new image unless reexec deals
            // with them.
            for (int i = 0; i < 200; ++i) (void)::open("/dev/null", O_RDONLY);
            // Set inside the fork, so the switch ends with that process and does not leak into the
            // next case.
            Detail::set_close_range_disabled_for_testing(c.fallback);
            auto failed = reexec(ZarnTest::process_fixture_path(), {"list-fds"}, c.close_descriptors);
            return ZarnTest::forked_failure(__LINE__, failed.error().message);
        });
        ::close(output[1]);
        // The parent's write end had to be closed first, or this read would never see end of file.
        // The child has already ended by now, so its listing must fit in the pipe buffer; some 200
        // short numbers do.
        const std::string listed = ZarnTest::read_to_end(output[0]);
        ::close(output[0]);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
        if (c.only_standard) {
            EXPECT_EQ(listed, "0 1 2\n");
        } else {
            // The exact list depends on what the test process had open, so only its length is
            // compared.
            EXPECT_GT(listed.size(), std::string("0 1 2\n").size());
        }
    }
}

TEST(ProcessReexec, SubreaperCanBeEnabledTwice) {
    const auto outcome = ZarnTest::run_forked([] {
        FORKED_CHECK(enable_subreaper().has_value());
        FORKED_CHECK(enable_subreaper().has_value());
        int flag = 0;
        // Asks the kernel for the attribute instead of relying on the return values. It applies to
        // the whole process, hence the fork.
        FORKED_CHECK(::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0);
        FORKED_CHECK(flag == 1);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

}  // namespace
