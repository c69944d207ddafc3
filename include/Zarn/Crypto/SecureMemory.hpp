// Wiping of key material and constant-time comparison of byte spans.
#pragma once

#include <cstddef>
#include <span>

namespace Zarn::Crypto {

// Zeroes the bytes in a way the compiler cannot remove; an empty span does nothing.
void secure_wipe(std::span<std::byte> bytes) noexcept;

// Equal contents, in time independent of where the spans differ. Lengths are not secret:
// spans of different lengths are unequal at once; two empty spans are equal.
[[nodiscard]] bool constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

}  // namespace Zarn::Crypto
