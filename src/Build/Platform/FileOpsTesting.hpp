// Test-only seams of the build layer's file operations; each acts on the calling thread only.
#pragma once

#include <functional>
#include <optional>

namespace Zarn::Build::Platform::detail::testing {

// The two flushes of a durable isolated copy.
enum class CopySync { Temp, Parent };

// While set, a durable copy_isolated asks the hook before each fsync; a returned errno stands in
// for that fsync's failure, an empty optional lets it run.
void set_copy_sync_hook(std::function<std::optional<int>(CopySync)> hook);

}  // namespace Zarn::Build::Platform::detail::testing
