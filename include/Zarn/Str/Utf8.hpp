// The one well-formed UTF-8 rule of the system, shared by the JSON reader and writer, the error
// message cap and the build layer's text checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace Zarn::Str {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at `pos`, or 0 when none starts
// there (bad lead byte, overlong form, surrogate, above U+10FFFF, cut off) or `pos` is past the end.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

}  // namespace Zarn::Str
