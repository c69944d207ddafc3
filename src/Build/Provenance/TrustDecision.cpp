// Trust decisions over signature records and the caller's trusted keys.
#include "Zarn/Build/Provenance/TrustDecision.hpp"

#include <algorithm>

#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Verification.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Provenance {

namespace {

// Keys compare without regard to letter case; anything else (whitespace included) must match exactly.
bool is_trusted(std::string_view public_key, const std::vector<std::string>& trusted_keys) {
    // Lowered once, outside the loop over the trusted keys; a key listed as "AB12" therefore
    // matches a record's "ab12".
    const std::string wanted = Str::to_lower_ascii(public_key);
    return std::ranges::any_of(trusted_keys,
                               [&](const std::string& trusted) { return Str::to_lower_ascii(trusted) == wanted; });
}

// The decision once the record's texts are known; `verify` checks the signature when the key is trusted.
template <typename Verify>
Result::Result<TrustDecision> decide(std::string_view signature, std::string_view public_key,
                                     const std::vector<std::string>& trusted_keys, Verify&& verify) {
    // With no trusted keys even a fully signed record is Unsigned, not UntrustedKey; a record
    // lacking either text gets the same answer.
    if (trusted_keys.empty() || signature.empty() || public_key.empty()) return TrustDecision::Unsigned;
    // Trust is settled before any cryptography, so a malformed signature under an unknown key
    // gives UntrustedKey and no error.
    if (!is_trusted(public_key, trusted_keys)) return TrustDecision::UntrustedKey;
    // A failed check is an error, not a decision: a trusted key with a signature of the wrong
    // length returns InvalidArgument from here, while InvalidSignature needs a check that ran and
    // said no.
    const bool valid = ZARN_TRY(verify());
    return valid ? TrustDecision::Verified : TrustDecision::InvalidSignature;
}

}  // namespace

std::string_view trust_decision_name(TrustDecision decision) noexcept {
    switch (decision) {
        case TrustDecision::Verified: return "verified";
        case TrustDecision::Unsigned: return "unsigned";
        case TrustDecision::UntrustedKey: return "untrusted_key";
        case TrustDecision::InvalidSignature: return "invalid_signature";
    }
    // Reached only by a value outside the four enumerators; with no default case, compilers can
    // warn when a new one is left out of the switch.
    return "unknown";
}

Result::Result<TrustDecision> verify_trusted_binary_signature(const BinarySignature& record,
                                                              const std::vector<std::string>& trusted_keys) {
    // The lambda may capture by reference because decide calls it, at most once, before returning;
    // the message is not built for an unsigned or untrusted record.
    return decide(record.signature, record.public_key, trusted_keys, [&] {
        const std::string message = canonical_binary_message(record.variant_id, record.sha256);
        return verify_message(std::as_bytes(std::span(message)), record.signature, record.public_key);
    });
}

Result::Result<TrustDecision> verify_trusted_package_signature(std::string_view name, std::string_view version,
                                                               const PackageSignature& record,
                                                               const std::vector<std::string>& trusted_keys) {
    // The digest comes from the record and no file is hashed here, so Verified speaks for the
    // recorded digest, not for a package's bytes.
    return decide(record.signature, record.public_key, trusted_keys,
                  [&] { return verify_package(name, version, record.sha256, record.signature, record.public_key); });
}

}  // namespace Zarn::Build::Provenance
