// The provenance error builder and the strict hex decoding of signature and key texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance::Detail {

// A generic-domain error of `kind` (code 0, no errno, no cause) under the shared message cap.
[[nodiscard]] Result::Error make_error(Result::ErrorKind kind, std::string message);

// The bytes of `text` when it is exactly `expected_chars` hex digits of either case; otherwise
// InvalidArgument "<label> must be exactly <n> hex characters, got <m>" or
// "<label> contains a non-hexadecimal character".
[[nodiscard]] Result::Result<std::string> decode_hex_exact(std::string_view text, std::size_t expected_chars,
                                                           std::string_view label);

}  // namespace Zarn::Build::Provenance::Detail
