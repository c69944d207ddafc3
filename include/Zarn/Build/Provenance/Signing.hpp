// Ed25519 signing with a signing-seed file: the backend probe, public keys and signatures as hex text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance {

// Whether the linked crypto backend can import a raw Ed25519 seed and sign with it. Probed once per
// process (a false answer is never retried); every signing, verifying and seed-generating call
// refuses with Unsupported "Ed25519 package signing is unavailable in the linked Zarn::Crypto backend"
// when it is false.
[[nodiscard]] bool signing_available();

// The public key of the seed in the signing-seed file at `seed_path`, as 64 lowercase hex digits.
// Errors of reading the seed file and of the crypto backend come back unchanged.
[[nodiscard]] Result::Result<std::string> public_key_from_seed(const std::filesystem::path& seed_path);

// The Ed25519 signature of `message` (at most 16777216 bytes) as 128 lowercase hex digits. The seed
// file is read afresh on every call and the seed is wiped before returning.
//   auto key = ZARN_TRY(public_key_from_seed(seed));
//   auto signature = ZARN_TRY(sign_message(as_bytes(message), seed));
//   bool valid = ZARN_TRY(verify_message(as_bytes(message), signature, key));
[[nodiscard]] Result::Result<std::string> sign_message(std::span<const std::byte> message,
                                                       const std::filesystem::path& seed_path);

// sign_message over the canonical package message of `name`, `version` and `digest`.
[[nodiscard]] Result::Result<std::string> sign_package(std::string_view name, std::string_view version,
                                                       std::string_view digest, const std::filesystem::path& seed_path);

}  // namespace Zarn::Build::Provenance
