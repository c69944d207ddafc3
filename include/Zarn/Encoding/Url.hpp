// Percent-encoding of URL path segments.
#pragma once

#include <string>
#include <string_view>

namespace Zarn::Encoding::Url {

// Copies the RFC 3986 unreserved bytes (A-Z, a-z, 0-9, '-', '.', '_', '~') and writes every other
// byte as '%' and two upper-case hex digits; a space becomes '+' instead when `space_as_plus` is
// set. Path segments are encoded with `space_as_plus` false.
[[nodiscard]] std::string encode(std::string_view text, bool space_as_plus);

}  // namespace Zarn::Encoding::Url
