// HMAC-SHA1 and HMAC-SHA256 over OpenSSL's EVP_MAC or the built-in routines.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Crypto {

// The output must be exactly 20 (SHA-1) or 32 (SHA-256) bytes and share no byte with key or
// message; these checks leave the output untouched. Any later failure wipes the whole output.
// Keys and messages of any length are accepted.
[[nodiscard]] Result::Result<void> hmac_sha1_into(std::span<const std::byte> key, std::span<const std::byte> message,
                                                  std::span<std::byte> output, const ProviderOptions& options = {});
[[nodiscard]] Result::Result<void> hmac_sha256_into(std::span<const std::byte> key, std::span<const std::byte> message,
                                                    std::span<std::byte> output, const ProviderOptions& options = {});

// The same into a new vector; errors carry the names of the span forms.
[[nodiscard]] Result::Result<std::vector<std::byte>> hmac_sha1(std::span<const std::byte> key,
                                                               std::span<const std::byte> message,
                                                               const ProviderOptions& options = {});
[[nodiscard]] Result::Result<std::vector<std::byte>> hmac_sha256(std::span<const std::byte> key,
                                                                 std::span<const std::byte> message,
                                                                 const ProviderOptions& options = {});

}  // namespace Zarn::Crypto
