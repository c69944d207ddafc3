// Verification of Ed25519 signatures given as hex text against a public key given as hex text.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance {

// True when `signature` (exactly 128 hex digits, either case) is a valid signature of `message`
// under `public_key` (exactly 64 hex digits, either case); false when it is well formed but does not
// verify. A malformed text is an InvalidArgument error, never false: "Ed25519 signature must be exactly
// 128 hex characters, got N", "Ed25519 signature contains a non-hexadecimal character" and the same for
// "Ed25519 public key" (64); with both malformed the signature's error wins. Crypto errors (a message
// over 16777216 bytes, a key the backend refuses) come back unchanged.
[[nodiscard]] Result::Result<bool> verify_message(std::span<const std::byte> message, std::string_view signature,
                                                  std::string_view public_key);

// verify_message over the canonical package message of `name`, `version` and `digest`.
[[nodiscard]] Result::Result<bool> verify_package(std::string_view name, std::string_view version,
                                                  std::string_view digest, std::string_view signature,
                                                  std::string_view public_key);

}  // namespace Zarn::Build::Provenance
