// The shape check of digests and commits that dependency fetching takes from declarations.
#pragma once

#include <cstddef>
#include <string_view>

#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Package::Detail {

// Whether `text` is exactly `count` hexadecimal digits of either case.
[[nodiscard]] inline bool is_hex_digits(std::string_view text, std::size_t count) noexcept {
    return text.size() == count && Encoding::Hex::all_digits(text);
}

}  // namespace Zarn::Build::Package::Detail
