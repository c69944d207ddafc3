// build_environment_strings: the exact environment list of a child, built from its policy.
#pragma once

#include <string>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/Process/SpawnOptions.hpp"

namespace Zarn::Process::Detail {

// Validates the policy and returns "name=value" strings: inherited variables in the calling
// process's order (an override keeps the variable's place), then names only set_vars introduce.
// Reads the process-wide environment; must not race with a thread that changes it.
[[nodiscard]] Result::Result<std::vector<std::string>> build_environment_strings(const EnvironmentPolicy& policy);

}  // namespace Zarn::Process::Detail
