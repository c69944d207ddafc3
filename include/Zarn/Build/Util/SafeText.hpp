// Making outside text safe to store and to send: valid UTF-8 within a byte bound.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace Zarn::Build::Util {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, then cut to at most `max_bytes`
// bytes without splitting a character. Valid text within the bound comes back unchanged.
[[nodiscard]] std::string safe_utf8(std::string_view text,
                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace Zarn::Build::Util
