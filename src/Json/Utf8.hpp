// The well-formed UTF-8 rule shared by the strict JSON reader and writer.
#pragma once

#include <cstddef>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at `pos`, or 0 when none starts
// there (bad lead byte, overlong form, surrogate, above U+10FFFF, cut off) or `pos` is past the end.
[[nodiscard]] std::size_t validate_utf8_at(std::string_view text, std::size_t pos) noexcept;

} // namespace Zarn::Json::Strict::Detail
