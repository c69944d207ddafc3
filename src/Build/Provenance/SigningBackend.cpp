// The once-only probe of the crypto backend's Ed25519 signing.
#include "Build/Provenance/SigningBackend.hpp"

#include <array>
#include <cstddef>

#include "Build/Provenance/ProvenanceError.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Crypto/Ed25519.hpp"

namespace Zarn::Build::Provenance {

namespace {

// Imports a fixed test seed and signs one byte; any failure means signing cannot work here.
bool probe_signing() {
    std::array<std::byte, Crypto::kEd25519SeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(0x5A ^ (i * 7));
    auto key = Crypto::Ed25519PrivateKey::from_raw_seed(seed);
    if (!key) return false;
    const std::array<std::byte, 1> message{std::byte{0x01}};
    return Crypto::sign_ed25519(message, *key).has_value();
}

}  // namespace

bool signing_available() {
    // Thread-safe static initialisation: concurrent first callers wait for the one probe.
    static const bool available = probe_signing();
    return available;
}

namespace Detail {

Result::Result<void> require_signing_backend() {
    if (signing_available()) return {};
    return Result::failure(make_error(Result::ErrorKind::Unsupported,
                                      "Ed25519 package signing is unavailable in the linked Zarn::Crypto backend"));
}

}  // namespace Detail

}  // namespace Zarn::Build::Provenance
