// The build model's reads of the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Zarn::Build::detail {

// The value of the environment variable, or nothing when it is unset. A name that no variable can
// have (one holding "=" or a NUL byte) is unset, rather than read as a shorter or other name.
[[nodiscard]] std::optional<std::string> environment_value(std::string_view variable);

}  // namespace Zarn::Build::detail
