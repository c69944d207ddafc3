// The argument checks every declaration of the build model shares: non-empty texts, the sanitizer
// rule and the check of a resolved profile.
#pragma once

#include <span>
#include <string_view>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build::detail {

// Throws std::invalid_argument(label + " must not be empty") for an empty text; a blank passes.
void require_text(std::string_view value, std::string_view label);

// Throws "unknown sanitizer" at the first value outside the enumeration, then refuses the
// mutually exclusive pairs in a fixed order (address/thread, address/memory, thread/memory)
// whatever the order of the list. Repeats are not an error here.
void validate_sanitizers(std::span<const Sanitizer> sanitizers);

// The check a project's context and every resolved profile pass, stopping at the first failure:
// name, compiler family, OS, architecture, each option and define, then the sanitizer rule.
void check_context(const ProfileContext& context);

}  // namespace Zarn::Build::detail
