// Random identifiers and the salted password hash from which the registry's secrets are made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Zarn::Build::Registry::Detail {

// 2n lowercase hex digits from n bytes of the kernel's random source.
[[nodiscard]] std::string random_hex(std::size_t bytes);

// sha256_hex(salt ":" password), then 20000 rounds of sha256_hex(h ":" salt); 64 hex digits.
[[nodiscard]] std::string derive_password_hash(std::string_view salt, std::string_view password);

}  // namespace Zarn::Build::Registry::Detail
