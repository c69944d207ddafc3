// Runs test code in a forked child (to drop privileges or enter a private mount namespace)
// and hands its findings back to the parent, where the assertions are made.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Zarn::Testing {

// A child's report that starts with this prefix means "skip": the environment lacks something.
inline constexpr std::string_view kChildSkipPrefix = "SKIP: ";

// Forks, runs `body` in the child and returns the text it returned. A thrown exception, a
// crash or a non-zero exit comes back as a text starting with "CHILD FAILED: ".
[[nodiscard]] std::string run_in_child(const std::function<std::string()>& body);

// In a child: switches to uid and gid 65534 (nobody) with no supplementary groups.
[[nodiscard]] bool drop_to_nobody();

// In a child: enters a new mount namespace whose mounts do not propagate back to the host.
[[nodiscard]] bool enter_private_mount_namespace();

}  // namespace Zarn::Testing

// Skips the current test when a child reported a skip.
#define ZARN_SKIP_IF_CHILD_SKIPPED(report)                                                      \
    do {                                                                                         \
        if (std::string_view(report).starts_with(::Zarn::Testing::kChildSkipPrefix)) GTEST_SKIP() << (report); \
    } while (false)
