// The build model's reads of the process environment.
#include "Build/Model/Environment.hpp"

#include <cstdlib>

namespace Zarn::Build::detail {

std::optional<std::string> environment_value(std::string_view variable) {
    if (variable.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
    const std::string name(variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace Zarn::Build::detail
