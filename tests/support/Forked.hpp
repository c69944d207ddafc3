// run_forked: runs a check in a forked copy of the test process, for tests that change
// process-wide state (signal masks, descriptors 0 to 2, privileges, resource limits); and
// collect_child, the parent's half of any child whose output comes back through a pipe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace ZarnTest {

// The outcome of a forked check: its exit code (0 = passed) and what it wrote to stderr.
struct ForkedOutcome {
    int exit_code = -1;
    std::string diagnostics;
};

// Runs `check` in a forked child that ends with _exit(check()). A signal shows as exit_code -1.
// Skips (exit code 77) are the caller's to interpret.
[[nodiscard]] ForkedOutcome run_forked(const std::function<int()>& check);

// Reads `read_fd` (the parent's end of the child's output pipe) to its end into `output`, closes
// it, reaps `pid` and returns its exit code (-1 when a signal ended it).
int collect_child(pid_t pid, int read_fd, std::string& output);

// Written by a forked check before it fails: "<line>: <text>" on stderr, then returns `line`.
int forked_failure(int line, const std::string& text);

}  // namespace ZarnTest

// Ends the forked check with the current line as its exit code when `condition` is false.
#define FORKED_CHECK(condition)                                                    \
    do {                                                                           \
        if (!(condition)) return ::ZarnTest::forked_failure(__LINE__, #condition); \
    } while (0)
