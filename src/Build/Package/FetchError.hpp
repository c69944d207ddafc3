// The error builder of dependency fetching and binary-variant selection.
#pragma once

#include <string_view>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package::Detail {

// A system-domain error of `code` (its kind from the domain's table, no errno, no cause) whose
// message has URL user information and bearer tokens replaced by "<redacted>" before the shared
// 1024-byte cap is applied, so no credential reaches an error text, whole or cut.
[[nodiscard]] Result::Error make_fetch_error(System::SystemErrorCode code, std::string_view message);

}  // namespace Zarn::Build::Package::Detail
