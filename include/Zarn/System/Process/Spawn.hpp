// spawn: starts a child program as SpawnOptions describe it and returns its Child handle.
//
//   Zarn::Process::SpawnOptions options;
//   options.executable = "sh";
//   options.args = {"-c", "echo hi"};
//   auto child = ZARN_TRY(Zarn::Process::spawn(options));   // read child.stdout_fd(), then wait
#pragma once

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/Child.hpp"
#include "Zarn/System/Process/SpawnOptions.hpp"

namespace Zarn::Process {

// Largest argv+environment payload (sum of string lengths plus their terminators) spawn accepts.
inline constexpr std::uint64_t kMaxSpawnPayloadBytes = 262144;

// Starts the child with fork and execve: close-on-exec pipes, its own process group, an empty
// signal mask, default handlers and only descriptors 0 to 2. Returns once the program runs or the
// child reported why it could not (the failed child is reaped; nothing is left open).
// An executable text without '/' is looked up on the absolute entries of PATH only: a name no
// entry yields fails with ExecFailed (ENOENT) and is never run from the working directory.
[[nodiscard]] Result::Result<Child> spawn(const SpawnOptions& options);

}  // namespace Zarn::Process
