// Ed25519 (RFC 8032, pure): key values, the move-only private key, signing and verification over OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Crypto {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
// Messages are signed and verified in one shot; a message of exactly this size is accepted.
inline constexpr std::size_t kEd25519MessageLimit = 16777216;

// There is no built-in Ed25519: options with `use_builtin` set are refused with Unsupported.

struct Ed25519PublicKey {
    std::array<std::byte, kEd25519PublicKeyBytes> bytes{};

    // Exactly 32 bytes, else InvalidKeySize "Ed25519PublicKey requires exactly 32 bytes".
    [[nodiscard]] static Result::Result<Ed25519PublicKey> from_bytes(std::span<const std::byte> bytes);
    friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;
};

struct Ed25519Signature {
    std::array<std::byte, kEd25519SignatureBytes> bytes{};

    // Exactly 64 bytes, else InvalidSignatureSize "Ed25519Signature requires exactly 64 bytes".
    [[nodiscard]] static Result::Result<Ed25519Signature> from_bytes(std::span<const std::byte> bytes);
    friend bool operator==(const Ed25519Signature&, const Ed25519Signature&) = default;
};

// A 32-byte secret seed. Move-only: a move wipes the source, and destruction wipes the value.
struct Ed25519Seed {
    std::array<std::byte, kEd25519SeedBytes> value{};
    bool engaged = false;

    Ed25519Seed() = default;
    Ed25519Seed(Ed25519Seed&& other) noexcept;
    Ed25519Seed& operator=(Ed25519Seed&& other) noexcept;
    Ed25519Seed(const Ed25519Seed&) = delete;
    Ed25519Seed& operator=(const Ed25519Seed&) = delete;
    ~Ed25519Seed();

    // Exactly 32 bytes (engaged), else InvalidKeySize "Ed25519Seed requires exactly 32 bytes".
    [[nodiscard]] static Result::Result<Ed25519Seed> from_bytes(std::span<const std::byte> bytes);
    // The 32 bytes while engaged, an empty span otherwise.
    [[nodiscard]] std::span<const std::byte> bytes() const noexcept;
};

struct Ed25519KeyPair {
    Ed25519Seed seed;
    Ed25519PublicKey public_key;
};

class Ed25519PrivateKey;

// Signs a message of at most 16777216 bytes.
[[nodiscard]] Result::Result<Ed25519Signature> sign_ed25519(std::span<const std::byte> message,
                                                            const Ed25519PrivateKey& key,
                                                            const ProviderOptions& options = {});

// Move-only owner of an OpenSSL Ed25519 key. A moved-from handle is invalid and answers every
// operation with InvalidState.
//   auto key = ZARN_TRY(Ed25519PrivateKey::from_raw_seed(seed.bytes()));
//   auto signature = ZARN_TRY(sign_ed25519(message, key));
//   bool trusted = ZARN_TRY(verify_ed25519(message, signature, ZARN_TRY(key.public_key())));
class Ed25519PrivateKey {
  public:
    struct Impl;

    // A new key from OpenSSL's randomness.
    [[nodiscard]] static Result::Result<Ed25519PrivateKey> generate(const ProviderOptions& options = {});
    // The key of a 32-byte seed; the seed bytes are only read (the caller keeps and wipes them).
    [[nodiscard]] static Result::Result<Ed25519PrivateKey> from_raw_seed(std::span<const std::byte> seed,
                                                                         const ProviderOptions& options = {});

    explicit Ed25519PrivateKey(std::unique_ptr<Impl> impl) noexcept;
    Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept;
    // Takes the other's key before releasing its own, so self-assignment keeps the key.
    Ed25519PrivateKey& operator=(Ed25519PrivateKey&& other) noexcept;
    Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;
    ~Ed25519PrivateKey();

    [[nodiscard]] bool valid() const noexcept;
    [[nodiscard]] Result::Result<Ed25519PublicKey> public_key() const;
    // The 32-byte seed, engaged; the only copy of the secret left behind is the returned record.
    [[nodiscard]] Result::Result<Ed25519Seed> export_raw_seed() const;

  private:
    friend Result::Result<Ed25519Signature> sign_ed25519(std::span<const std::byte> message,
                                                         const Ed25519PrivateKey& key, const ProviderOptions& options);

    std::unique_ptr<Impl> impl_;
};

// generate, public_key and export_raw_seed in one call.
[[nodiscard]] Result::Result<Ed25519KeyPair> ed25519_keypair(const ProviderOptions& options = {});
// from_raw_seed then sign_ed25519.
[[nodiscard]] Result::Result<Ed25519Signature> ed25519_sign(std::span<const std::byte> seed,
                                                            std::span<const std::byte> message,
                                                            const ProviderOptions& options = {});

// Verification: true for a valid signature, false for one that does not verify under the key and
// message; errors only for wrong sizes, an oversized message, the built-in backend, a key OpenSSL
// refuses to import, or a backend failure. All three forms report as "Crypto::verifyEd25519".
[[nodiscard]] Result::Result<bool> verify_ed25519(std::span<const std::byte> message, const Ed25519Signature& signature,
                                                  const Ed25519PublicKey& public_key,
                                                  const ProviderOptions& options = {});
// Raw spans with default options; the signature size (64) is checked before the key size (32).
[[nodiscard]] Result::Result<bool> verifyEd25519(std::span<const std::byte> message,
                                                 std::span<const std::byte> signature,
                                                 std::span<const std::byte> public_key);
// Key first; the key is checked through Ed25519PublicKey::from_bytes before the signature.
[[nodiscard]] Result::Result<bool> ed25519_verify(std::span<const std::byte> public_key,
                                                  std::span<const std::byte> message,
                                                  std::span<const std::byte> signature,
                                                  const ProviderOptions& options = {});

}  // namespace Zarn::Crypto
