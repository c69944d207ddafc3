// SHA-256 helpers of the build layer and the constant-time comparison used for secrets and digests.
#pragma once

#include <string_view>

namespace Zarn::Build::Util {

// True when `a` and `b` have equal length and equal bytes. Unequal lengths return at once (a length
// is not secret); otherwise every byte is examined, so the time does not depend on where they differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace Zarn::Build::Util
