// Verification of hex-text Ed25519 signatures and keys.
#include "Zarn/Build/Provenance/Verification.hpp"

#include <string>

#include "Build/Provenance/ProvenanceError.hpp"
#include "Build/Provenance/SigningBackend.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Crypto/Ed25519.hpp"

namespace Zarn::Build::Provenance {

// Checks an Ed25519 signature given as hex text, in stages that each end the call on failure:
// backend gate, hex decoding, typed values, then the check itself. An error therefore means the
// check could not be made, while false means it was made and failed. The package form only builds
// the canonical message and hands it to the same path.
Result::Result<bool> verify_message(std::span<const std::byte> message, std::string_view signature,
                                    std::string_view public_key) {
    ZARN_TRY(Detail::require_signing_backend());
    // Two digits per byte: a 64-byte signature needs exactly 128 characters, and the 32-byte key
    // below needs 64.
    const std::string signature_bytes =
        ZARN_TRY(Detail::decode_hex_exact(signature, Crypto::kEd25519SignatureBytes * 2, "Ed25519 signature"));
    const std::string key_bytes =
        ZARN_TRY(Detail::decode_hex_exact(public_key, Crypto::kEd25519PublicKeyBytes * 2, "Ed25519 public key"));
    const auto typed_signature =
        ZARN_TRY(Crypto::Ed25519Signature::from_bytes(std::as_bytes(std::span(signature_bytes))));
    const auto typed_key = ZARN_TRY(Crypto::Ed25519PublicKey::from_bytes(std::as_bytes(std::span(key_bytes))));
    return Crypto::verify_ed25519(message, typed_signature, typed_key);
}

Result::Result<bool> verify_package(std::string_view name, std::string_view version, std::string_view digest,
                                    std::string_view signature, std::string_view public_key) {
    // A named local, because the span passed on only views these bytes.
    const std::string message = canonical_package_message(name, version, digest);
    return verify_message(std::as_bytes(std::span(message)), signature, public_key);
}

}  // namespace Zarn::Build::Provenance
