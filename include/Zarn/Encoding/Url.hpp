// Percent-encoding of URL path segments and the decoding of percent escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Zarn::Encoding::Url {

// Copies the RFC 3986 unreserved bytes (A-Z, a-z, 0-9, '-', '.', '_', '~') and writes every other
// byte as '%' and two upper-case hex digits; a space becomes '+' instead when `space_as_plus` is
// set. Path segments are encoded with `space_as_plus` false.
[[nodiscard]] std::string encode(std::string_view text, bool space_as_plus);

// What decode does besides turning "%XY" (two hex digits of either case) into the byte 0xXY.
struct DecodeRules {
    // '+' becomes a space (form and query text); otherwise it is copied.
    bool plus_as_space = false;
    // A '%' without two hex digits after it is copied as written; otherwise it fails the whole text.
    bool keep_bad_escapes = false;
};

// `text` with its escapes decoded by `rules`; every other byte is copied. Nothing when a '%' lacks
// two hex digits after it and `rules.keep_bad_escapes` is off.
[[nodiscard]] std::optional<std::string> decode(std::string_view text, DecodeRules rules = {});

}  // namespace Zarn::Encoding::Url
