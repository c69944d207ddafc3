// A strict JSON parse or serialisation failure as an error that can stand below another in a chain.
#pragma once

#include <fmt/format.h>

#include "Zarn/Json/Strict.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Util {

// What went wrong and at which byte: "JSON: invalid value at offset 10".
[[nodiscard]] inline Result::Error json_failure(const Json::Strict::ParseError& failure) {
    return System::make_system_error(System::SystemErrorCode::IoError,
                                     fmt::format("JSON: {} at offset {}", failure.message, failure.offset));
}

}  // namespace Zarn::Build::Util
