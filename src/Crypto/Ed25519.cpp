// Ed25519 over OpenSSL's EVP interface: checked key values, key handles, one-shot signing and verification.
#include "Zarn/Crypto/Ed25519.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "Crypto/CryptoInternal.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"

namespace Zarn::Crypto {

// Holds one reference to an OpenSSL key and gives it back on destruction. Copying is deleted
// because a second Impl with the same pointer would free that reference twice. EVP_PKEY_free
// accepts null, so an Impl without a key can be destroyed too.
struct Ed25519PrivateKey::Impl {
    EVP_PKEY* key = nullptr;

    Impl() = default;
    // Takes over the caller's reference without raising the count, so the caller must not free
    // `adopted` afterwards.
    explicit Impl(EVP_PKEY* adopted) noexcept : key(adopted) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

using Detail::make_openssl_error;
using Detail::maybe_inject_fault;
using Detail::non_null_bytes;

// The algorithm name given to OpenSSL wherever a key is created here: from public bytes, from a
// seed or by generation.
constexpr const char* kKeyType = "ED25519";
constexpr std::string_view kVerifyContext = "Crypto::verifyEd25519";

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Reading std::byte storage through unsigned char is allowed by the aliasing rules, so no copy is
// needed for OpenSSL's signatures.
const unsigned char* bytes_ptr(std::span<const std::byte> bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

Result::Error crypto_error(CryptoErrorCode code, std::string message) {
    return make_crypto_error(code, std::move(message));
}

// Every verification entry point ends here. A failure means the check could not be carried out; a
// signature that was checked and does not match is a successful result holding false. Callers must
// therefore look at both the result and the bool inside it.
Result::Result<bool> verify_ed25519_impl(std::span<const std::byte> message, std::span<const std::byte> signature,
                                         std::span<const std::byte> public_key, const ProviderOptions& options) {
    // The span overload passes its arguments on unchecked, so the sizes are tested here, before
    // OpenSSL sees them. The signature comes first: when both sizes are wrong,
    // InvalidSignatureSize is the error reported.
    if (signature.size() != kEd25519SignatureBytes) {
        return Result::failure(
            crypto_error(CryptoErrorCode::InvalidSignatureSize,
                         fmt::format("{}: signature must be {} bytes", kVerifyContext, kEd25519SignatureBytes)));
    }
    if (public_key.size() != kEd25519PublicKeyBytes) {
        return Result::failure(
            crypto_error(CryptoErrorCode::InvalidKeySize,
                         fmt::format("{}: public key must be {} bytes", kVerifyContext, kEd25519PublicKeyBytes)));
    }
    if (message.size() > kEd25519MessageLimit) {
        return Result::failure(crypto_error(
            CryptoErrorCode::InputTooLarge,
            fmt::format("{}: message exceeds {} byte one-shot limit", kVerifyContext, kEd25519MessageLimit)));
    }
    // The fault point sits after the argument checks, so a bad size is still reported as such
    // while a fault is armed, and before the first OpenSSL call.
    if (auto injected = maybe_inject_fault(FaultOperation::Ed25519Verify, kVerifyContext)) {
        return Result::failure(std::move(*injected));
    }
    if (options.use_builtin) {
        return Result::failure(
            crypto_error(CryptoErrorCode::Unsupported, "Crypto::verifyEd25519: Ed25519 requires OpenSSL backend"));
    }

    // make_openssl_error reports the earliest queued error, so an entry left by some previous call
    // on this thread would otherwise be named as the cause of a failure below.
    ERR_clear_error();
    // Null when there is no query, which the choice of error code below also relies on. Otherwise
    // it points into `options`, which stays alive for the whole call.
    const char* query = Detail::property_or_null(options.property_query);
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, kKeyType, query, bytes_ptr(public_key), public_key.size()));
    if (!key) {
        // With a query the provider itself may be missing; without one the bytes were refused.
        const auto code = query == nullptr ? CryptoErrorCode::BackendFailure : CryptoErrorCode::ProviderUnavailable;
        return Result::failure(
            make_openssl_error(code, "Crypto::verifyEd25519: invalid public key or unavailable provider"));
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::verifyEd25519: EVP_MD_CTX_new failed"));
    }
    // The digest name is null because Ed25519 does its own hashing and takes the message itself.
    // The same query is applied here as for the key.
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, query, key.get(), nullptr) != 1) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::verifyEd25519: initialization failed"));
    }
    // An empty span may carry a null pointer; this swaps in a valid address with length 0.
    const auto data = non_null_bytes(message);
    // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for an error. Only the
    // negative case becomes a failure; 0 falls through and is returned as false.
    const int verdict =
        EVP_DigestVerify(ctx.get(), bytes_ptr(signature), signature.size(), bytes_ptr(data), data.size());
    if (verdict < 0) {
        return Result::failure(make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::verifyEd25519 failed"));
    }
    // A rejected signature leaves entries in the queue that belong to no failure of ours.
    ERR_clear_error();
    return verdict == 1;
}

}  // namespace

// ---- Fixed-size values ------------------------------------------------------------------------

Result::Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::span<const std::byte> bytes) {
    // The exact size is what keeps the memcpy below within both buffers. Only the length is tested
    // here; whether the bytes form a usable key is left to OpenSSL at verification.
    if (bytes.size() != kEd25519PublicKeyBytes) {
        return Result::failure(
            crypto_error(CryptoErrorCode::InvalidKeySize, "Ed25519PublicKey requires exactly 32 bytes"));
    }
    Ed25519PublicKey key;
    std::memcpy(key.bytes.data(), bytes.data(), bytes.size());
    return key;
}

Result::Result<Ed25519Signature> Ed25519Signature::from_bytes(std::span<const std::byte> bytes) {
    if (bytes.size() != kEd25519SignatureBytes) {
        return Result::failure(
            crypto_error(CryptoErrorCode::InvalidSignatureSize, "Ed25519Signature requires exactly 64 bytes"));
    }
    Ed25519Signature signature;
    std::memcpy(signature.bytes.data(), bytes.data(), bytes.size());
    return signature;
}

// Moving an array only copies it, so the source is wiped by hand; otherwise the secret would live
// on in the moved-from seed. Clearing the flag makes the source's bytes() return an empty span
// instead of the wiped storage.
Ed25519Seed::Ed25519Seed(Ed25519Seed&& other) noexcept : value(other.value), engaged(other.engaged) {
    secure_wipe(other.value);
    other.engaged = false;
}

Ed25519Seed& Ed25519Seed::operator=(Ed25519Seed&& other) noexcept {
    // Without this check a self-assignment would wipe the very seed it is meant to keep.
    if (this == &other) return *this;
    // The old seed needs no separate wipe, because the new value overwrites the whole array.
    value = other.value;
    engaged = other.engaged;
    secure_wipe(other.value);
    other.engaged = false;
    return *this;
}

Ed25519Seed::~Ed25519Seed() { secure_wipe(value); }

Result::Result<Ed25519Seed> Ed25519Seed::from_bytes(std::span<const std::byte> bytes) {
    if (bytes.size() != kEd25519SeedBytes) {
        return Result::failure(crypto_error(CryptoErrorCode::InvalidKeySize, "Ed25519Seed requires exactly 32 bytes"));
    }
    Ed25519Seed seed;
    std::memcpy(seed.value.data(), bytes.data(), bytes.size());
    // Set after the copy, since bytes() exposes the value exactly when this flag is set.
    seed.engaged = true;
    return seed;
}

// The span refers to storage inside this object, so it must not be used after the seed is
// destroyed, and its contents change when the seed is moved from or assigned. A seed without a
// value gives zero bytes, which from_raw_seed then refuses with InvalidKeySize because 0 is not
// 32.
std::span<const std::byte> Ed25519Seed::bytes() const noexcept {
    return engaged ? std::span<const std::byte>(value) : std::span<const std::byte>();
}

// ---- Private keys -----------------------------------------------------------------------------

Ed25519PrivateKey::Ed25519PrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as unique_ptr
// needs in order to delete it. A moved-from key has a null impl_, so valid() turns false and the
// operations that need a key report InvalidState.
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept = default;
Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& other) noexcept = default;
Ed25519PrivateKey::~Ed25519PrivateKey() = default;

// Both levels are tested because Impl can also be built without a key. Code that reads impl_->key
// has to pass this check first.
bool Ed25519PrivateKey::valid() const noexcept { return impl_ != nullptr && impl_->key != nullptr; }

Result::Result<Ed25519PrivateKey> Ed25519PrivateKey::generate(const ProviderOptions& options) {
    if (auto injected = maybe_inject_fault(FaultOperation::Ed25519Generate, "Crypto::Ed25519PrivateKey::generate")) {
        return Result::failure(std::move(*injected));
    }
    if (options.use_builtin) {
        return Result::failure(
            crypto_error(CryptoErrorCode::Unsupported, "Crypto::Ed25519PrivateKey::generate requires OpenSSL backend"));
    }
    ERR_clear_error();
    // Ed25519 has no parameters to choose, so the one-call generator takes no arguments after the
    // key type.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, Detail::property_or_null(options.property_query), kKeyType);
    if (key == nullptr) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::Ed25519PrivateKey::generate failed"));
    }
    // Impl becomes the owner here, so no explicit free follows.
    return Ed25519PrivateKey(std::make_unique<Impl>(key));
}

// Builds the key handle from the 32 secret bytes; OpenSSL derives the public half from them. The
// size is checked before the fault point and the backend choice, so a wrong length gives
// InvalidKeySize whatever the options say.
Result::Result<Ed25519PrivateKey> Ed25519PrivateKey::from_raw_seed(std::span<const std::byte> seed,
                                                                   const ProviderOptions& options) {
    if (seed.size() != kEd25519SeedBytes) {
        return Result::failure(crypto_error(
            CryptoErrorCode::InvalidKeySize,
            fmt::format("Crypto::Ed25519PrivateKey::from_raw_seed: seed must be {} bytes", kEd25519SeedBytes)));
    }
    if (auto injected =
            maybe_inject_fault(FaultOperation::Ed25519FromRawSeed, "Crypto::Ed25519PrivateKey::from_raw_seed")) {
        return Result::failure(std::move(*injected));
    }
    if (options.use_builtin) {
        return Result::failure(crypto_error(CryptoErrorCode::Unsupported,
                                            "Crypto::Ed25519PrivateKey::from_raw_seed requires OpenSSL backend"));
    }
    ERR_clear_error();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, kKeyType, Detail::property_or_null(options.property_query),
                                                    bytes_ptr(seed), seed.size());
    // Unlike verification, the code here is ProviderUnavailable with or without a query.
    if (key == nullptr) {
        return Result::failure(make_openssl_error(CryptoErrorCode::ProviderUnavailable,
                                                  "Crypto::Ed25519PrivateKey::from_raw_seed failed"));
    }
    return Ed25519PrivateKey(std::make_unique<Impl>(key));
}

Result::Result<Ed25519PublicKey> Ed25519PrivateKey::public_key() const {
    if (!valid()) {
        return Result::failure(crypto_error(CryptoErrorCode::InvalidState,
                                            "Crypto::Ed25519PrivateKey::public_key: invalid or moved-from key"));
    }
    Ed25519PublicKey public_key;
    // In and out: the buffer's capacity on entry, the number of bytes written on return. That is
    // why it is compared again after the call.
    std::size_t length = public_key.bytes.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(public_key.bytes.data()), &length) !=
            1 ||
        length != kEd25519PublicKeyBytes) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::Ed25519PrivateKey::public_key failed"));
    }
    return public_key;
}

Result::Result<Ed25519Seed> Ed25519PrivateKey::export_raw_seed() const {
    if (!valid()) {
        return Result::failure(crypto_error(CryptoErrorCode::InvalidState,
                                            "Crypto::Ed25519PrivateKey::export_raw_seed: invalid or moved-from key"));
    }
    // Written straight into the returned record, so no other copy of the secret is made.
    Ed25519Seed seed;
    std::size_t length = seed.value.size();
    if (EVP_PKEY_get_raw_private_key(impl_->key, reinterpret_cast<unsigned char*>(seed.value.data()), &length) != 1 ||
        length != kEd25519SeedBytes) {
        // A failed call may have written part of the secret, so the buffer is cleared before the
        // error is built.
        secure_wipe(seed.value);
        return Result::failure(
            make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::Ed25519PrivateKey::export_raw_seed failed"));
    }
    seed.engaged = true;
    // Returning moves the seed, and the move constructor wipes this local.
    return seed;
}

// ---- Signing ----------------------------------------------------------------------------------

Result::Result<Ed25519Signature> sign_ed25519(std::span<const std::byte> message, const Ed25519PrivateKey& key,
                                              const ProviderOptions& options) {
    // Comes first because impl_->key is dereferenced below without another test.
    if (!key.valid()) {
        return Result::failure(
            crypto_error(CryptoErrorCode::InvalidState, "Crypto::sign_ed25519: private key is invalid or moved-from"));
    }
    // Ed25519 signing is one-shot here: the whole message must be in memory as a single span, and
    // it is not fed in pieces. The limit bounds that span, and a message of exactly the limit is
    // accepted.
    if (message.size() > kEd25519MessageLimit) {
        return Result::failure(crypto_error(
            CryptoErrorCode::InputTooLarge,
            fmt::format("Crypto::sign_ed25519: message exceeds {} byte one-shot limit", kEd25519MessageLimit)));
    }
    if (auto injected = maybe_inject_fault(FaultOperation::Ed25519Sign, "Crypto::sign_ed25519")) {
        return Result::failure(std::move(*injected));
    }
    if (options.use_builtin) {
        return Result::failure(
            crypto_error(CryptoErrorCode::Unsupported, "Crypto::sign_ed25519 requires OpenSSL backend"));
    }
    ERR_clear_error();
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::sign_ed25519: EVP_MD_CTX_new failed"));
    }
    // As in verification, no digest is named, because the algorithm hashes the message itself. The
    // context is fresh for each call, so nothing carries over from one signature to the next.
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, Detail::property_or_null(options.property_query),
                              key.impl_->key, nullptr) != 1) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::sign_ed25519: initialization failed"));
    }
    Ed25519Signature signature;
    // Capacity going in, bytes written coming out; anything other than 64 counts as a failure even
    // when OpenSSL reports success.
    std::size_t length = signature.bytes.size();
    const auto data = non_null_bytes(message);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.bytes.data()), &length, bytes_ptr(data),
                       data.size()) != 1 ||
        length != kEd25519SignatureBytes) {
        secure_wipe(signature.bytes);
        return Result::failure(make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::sign_ed25519 failed"));
    }
    return signature;
}

// Both halves are read from one generated key, so they belong together. The handle is released on
// return, and the seed in the pair is then what the caller keeps; passing its bytes to
// ed25519_sign rebuilds the same key. An error from any of the three steps is returned in place of
// a pair.
Result::Result<Ed25519KeyPair> ed25519_keypair(const ProviderOptions& options) {
    const auto key = ZARN_TRY(Ed25519PrivateKey::generate(options));
    Ed25519KeyPair pair;
    pair.public_key = ZARN_TRY(key.public_key());
    pair.seed = ZARN_TRY(key.export_raw_seed());
    return pair;
}

// Builds a key handle for this one signature and frees it on return. A caller with many messages
// can avoid that repeated work by calling from_raw_seed once and sign_ed25519 for each message. A
// bad seed is reported before an oversized message, and the fault points of both steps are passed.
Result::Result<Ed25519Signature> ed25519_sign(std::span<const std::byte> seed, std::span<const std::byte> message,
                                              const ProviderOptions& options) {
    const auto key = ZARN_TRY(Ed25519PrivateKey::from_raw_seed(seed, options));
    return sign_ed25519(message, key, options);
}

// ---- Verification -----------------------------------------------------------------------------

Result::Result<bool> verify_ed25519(std::span<const std::byte> message, const Ed25519Signature& signature,
                                    const Ed25519PublicKey& public_key, const ProviderOptions& options) {
    return verify_ed25519_impl(message, signature.bytes, public_key.bytes, options);
}

// Default options are used, so the caller cannot choose a provider query here. The raw spans get
// their size checks in the shared routine.
Result::Result<bool> verifyEd25519(std::span<const std::byte> message, std::span<const std::byte> signature,
                                   std::span<const std::byte> public_key) {
    return verify_ed25519_impl(message, signature, public_key, ProviderOptions{});
}

// The public key comes first in this overload, unlike in the other two; all three arguments are
// byte spans, so the compiler will not notice a mix-up. The key is parsed before the signature:
// with a 31-byte key and a 63-byte signature this returns InvalidKeySize, where verifyEd25519
// returns InvalidSignatureSize.
Result::Result<bool> ed25519_verify(std::span<const std::byte> public_key, std::span<const std::byte> message,
                                    std::span<const std::byte> signature, const ProviderOptions& options) {
    const auto key = ZARN_TRY(Ed25519PublicKey::from_bytes(public_key));
    const auto parsed_signature = ZARN_TRY(Ed25519Signature::from_bytes(signature));
    return verify_ed25519_impl(message, parsed_signature.bytes, key.bytes, options);
}

}  // namespace Zarn::Crypto
