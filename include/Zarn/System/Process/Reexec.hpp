// reexec and enable_subreaper: operations on the calling process itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Process {

// Replaces the program image with `executable` (not searched on PATH; the environment is kept),
// argv being its text followed by `args`. With `close_descriptors` the new image gets only
// descriptors 0 to 2: the others are marked close-on-exec, so they stay usable if execv fails.
// Returns only on failure.
[[nodiscard]] Result::Result<void> reexec(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                          bool close_descriptors);
[[nodiscard]] Result::Result<void> reexec(const std::filesystem::path& executable,
                                          const std::vector<std::string>& args);

// Makes this process the subreaper of its descendants: orphans are re-parented to it and can be
// collected by the group clean-up of Child::terminate. Calling it again is harmless.
[[nodiscard]] Result::Result<void> enable_subreaper();

}  // namespace Zarn::Process
