// The HTTP/1.1 reply parser shared by the loopback client and the registry client.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"

namespace Zarn::Build::Registry::Detail {

// How the status code is read from the (at most) three characters after the status line's first space.
enum class StatusRule : std::uint8_t {
    // Like a C integer conversion (blanks, sign, digits up to the first non-digit); a status line
    // with a space but no such number makes the whole reply malformed.
    Lenient,
    // The whole three-character text must be decimal digits; anything else leaves the status 0
    // and the reply is still returned.
    StrictOrZero,
};

struct ReplyRules {
    StatusRule status = StatusRule::Lenient;
    bool set_cookies_apart = true;  // false: Set-Cookie is an ordinary header, a later line wins
};

// The reply in `received`: head up to the first CR LF CR LF, body after it (never decoded, no header
// consulted). Header names are trimmed and lower-cased, values trimmed, a later duplicate wins.
// Nothing when the head has no end, or when the status rule finds it malformed.
[[nodiscard]] std::optional<HttpClientResponse> parse_http_reply(std::string_view received, ReplyRules rules);

}  // namespace Zarn::Build::Registry::Detail
