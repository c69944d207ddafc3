// Signing with a signing-seed file: the public key and signatures as lowercase hex text.
#include "Zarn/Build/Provenance/Signing.hpp"

#include "Build/Provenance/SeedFile.hpp"
#include "Build/Provenance/SigningBackend.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Provenance {

namespace {

namespace fs = std::filesystem;

// The private key of the seed file; the seed is wiped when it goes out of scope here.
Result::Result<Crypto::Ed25519PrivateKey> key_from_seed_file(const fs::path& seed_path) {
    ZARN_TRY(Detail::require_signing_backend());
    const auto seed = ZARN_TRY(Detail::read_seed(seed_path));
    return Crypto::Ed25519PrivateKey::from_raw_seed(seed.bytes());
}

}  // namespace

Result::Result<std::string> public_key_from_seed(const fs::path& seed_path) {
    const auto key = ZARN_TRY(key_from_seed_file(seed_path));
    const auto public_key = ZARN_TRY(key.public_key());
    return Encoding::Hex::encode(std::span<const std::byte>(public_key.bytes));
}

Result::Result<std::string> sign_message(std::span<const std::byte> message, const fs::path& seed_path) {
    const auto key = ZARN_TRY(key_from_seed_file(seed_path));
    const auto signature = ZARN_TRY(Crypto::sign_ed25519(message, key));
    return Encoding::Hex::encode(std::span<const std::byte>(signature.bytes));
}

Result::Result<std::string> sign_package(std::string_view name, std::string_view version, std::string_view digest,
                                         const fs::path& seed_path) {
    const std::string message = canonical_package_message(name, version, digest);
    return sign_message(std::as_bytes(std::span(message)), seed_path);
}

}  // namespace Zarn::Build::Provenance
