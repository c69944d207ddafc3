// Trust decisions: whether a signed source release or binary variant comes from a trusted key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance {

enum class TrustDecision : std::uint32_t {
    Verified = 0,          // the key is trusted and the signature verifies
    Unsigned = 1,          // no trusted keys, or the record has no signature or no key
    UntrustedKey = 2,      // the record's key is not among the trusted keys
    InvalidSignature = 3,  // the key is trusted but the signature does not verify
};

// "verified", "unsigned", "untrusted_key", "invalid_signature"; "unknown" for any other value.
[[nodiscard]] std::string_view trust_decision_name(TrustDecision decision) noexcept;

// The signature record of one binary variant; an empty `signature` or `public_key` means unsigned.
struct BinarySignature {
    std::string variant_id;  // inserted in the canonical binary message as given
    std::string sha256;      // inserted as given
    std::string signature;   // 128 hex digits, either case
    std::string public_key;  // 64 hex digits, either case
};

// The signature record of a source release; the name and version are passed beside it.
struct PackageSignature {
    std::string sha256;
    std::string signature;
    std::string public_key;
};

// The decision for a binary variant. An empty `trusted_keys` list gives Unsigned without looking at
// the signature at all: a caller that accepts Unsigned then takes any variant. Keys match without
// regard to letter case and nothing else ("KEY\n" never matches). Only a record whose key is trusted
// is verified, so a malformed signature or key of a trusted signer is an error (from verify_message),
// while an untrusted one is UntrustedKey however malformed. The binary message binds only the variant
// id and digest, not the package or version: trust a key only for the packages it signs.
[[nodiscard]] Result::Result<TrustDecision> verify_trusted_binary_signature(
    const BinarySignature& record, const std::vector<std::string>& trusted_keys);

// The same decision for a source release, verified against the canonical package message.
[[nodiscard]] Result::Result<TrustDecision> verify_trusted_package_signature(
    std::string_view name, std::string_view version, const PackageSignature& record,
    const std::vector<std::string>& trusted_keys);

}  // namespace Zarn::Build::Provenance
