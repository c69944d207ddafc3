// Hasher: the incremental hasher's state machine over an OpenSSL digest context or a BuiltinHasher.
#include "Zarn/Crypto/Hasher.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "Crypto/BuiltinHasher.hpp"
#include "Crypto/CryptoInternal.hpp"

namespace Zarn::Crypto {

using Detail::make_openssl_error;
using Detail::maybe_inject_fault;

// Runs a digest computation step by step over either an OpenSSL context or the built-in engine, as
// chosen in Hasher::create. Impl owns the resources of both, and is_builtin tells which one is in
// use. A hasher goes from Fresh to Updating to Finalized, or to Failed when an update, a finalize
// or a state import breaks off. Those calls and the state export are refused unless the state is
// Fresh or Updating. Moving a hasher hands over its Impl, and the emptied object reports
// MovedFrom.
struct Hasher::Impl {
    EVP_MD_CTX* ctx = nullptr;
    EVP_MD* md = nullptr;
    Detail::BuiltinHasher builtin;
    bool is_builtin = false;
    HasherState state = HasherState::Fresh;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Both OpenSSL free functions accept null, so an Impl dropped halfway through creation, or one
    // that runs on the built-in engine, needs no special case here.
    ~Impl() {
        builtin.destroy();
        EVP_MD_free(md);
        EVP_MD_CTX_free(ctx);
    }
};

namespace {

// Hasher::create compares the raw enum value with this count, so 0 to 4 pass and 5 is refused. A
// new algorithm needs it raised, along with a case in the switches here.
constexpr std::uint32_t kAlgorithmCount = 5;

const char* openssl_digest_name(HashAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case HashAlgorithm::Sha1: return "SHA1";
        case HashAlgorithm::Sha256: return "SHA256";
        case HashAlgorithm::Sha512: return "SHA512";
        case HashAlgorithm::Blake2b512: return "BLAKE2B512";
        // Blake2b256 ends up as null, but Hasher::create sends that algorithm to create_builtin,
        // so the null does not reach EVP_MD_fetch.
        case HashAlgorithm::Blake2b256: break;
    }
    return nullptr;
}

Result::Error invalid_state(std::string_view operation, std::string_view problem) {
    return make_crypto_error(CryptoErrorCode::InvalidState, fmt::format("Crypto::Hasher::{}: {}", operation, problem));
}

bool in_progress(HasherState state) noexcept { return state == HasherState::Fresh || state == HasherState::Updating; }

Result::Result<Hasher> create_builtin(HashAlgorithm algorithm, const ProviderOptions& options) {
    // A property query chooses among OpenSSL providers and has no meaning for the built-in engine,
    // so it is refused rather than silently ignored. This holds for Blake2b256 as well, which
    // comes here even when use_builtin is false.
    if (!options.property_query.empty()) {
        return Result::failure(make_crypto_error(CryptoErrorCode::ProviderUnavailable,
                                                 "Crypto::Hasher: property_query unavailable on built-in backend"));
    }
    auto impl = std::make_unique<Hasher::Impl>();
    if (!impl->builtin.init(algorithm)) {
        return Result::failure(
            make_crypto_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher: built-in initialization failed"));
    }
    impl->is_builtin = true;
    return Hasher(std::move(impl));
}

Result::Result<Hasher> create_openssl(HashAlgorithm algorithm, const ProviderOptions& options) {
    // Drops what earlier calls left in this thread's OpenSSL error queue, so that their entries
    // are not mistaken for the cause of a failure below.
    ERR_clear_error();
    auto impl = std::make_unique<Hasher::Impl>();
    // The fetched digest is a counted reference that must be freed. Storing it in impl at once
    // lets the early returns below release it through the destructor.
    impl->md = EVP_MD_fetch(nullptr, openssl_digest_name(algorithm), Detail::property_or_null(options.property_query));
    if (impl->md == nullptr) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::Hasher: EVP_MD_fetch failed"));
    }
    impl->ctx = EVP_MD_CTX_new();
    if (impl->ctx == nullptr) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher: EVP_MD_CTX_new failed"));
    }
    if (EVP_DigestInit_ex2(impl->ctx, impl->md, nullptr) != 1) {
        return Result::failure(
            make_openssl_error(CryptoErrorCode::ProviderUnavailable, "Crypto::Hasher: digest initialization failed"));
    }
    return Hasher(std::move(impl));
}

}  // namespace

std::size_t digest_size(HashAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case HashAlgorithm::Sha1: return 20;
        case HashAlgorithm::Sha256: return 32;
        case HashAlgorithm::Sha512: return 64;
        case HashAlgorithm::Blake2b256: return 32;
        case HashAlgorithm::Blake2b512: return 64;
    }
    // Reached only by a value outside the enum; no listed algorithm has size 0.
    return 0;
}

Result::Result<Hasher> Hasher::create(HashAlgorithm algorithm, const ProviderOptions& options) {
    // This test runs before the fault point, so an unsupported value gives Unsupported and does
    // not use up a hit of a configured fault.
    if (static_cast<std::uint32_t>(algorithm) >= kAlgorithmCount) {
        return Result::failure(
            make_crypto_error(CryptoErrorCode::Unsupported, "Crypto::Hasher: unsupported algorithm"));
    }
    if (auto injected = maybe_inject_fault(FaultOperation::HasherCreate, "Crypto::Hasher::create")) {
        return Result::failure(std::move(*injected));
    }
    // OpenSSL 3.0 offers no BLAKE2b with a 32-byte digest, so that one always runs built in.
    if (options.use_builtin || algorithm == HashAlgorithm::Blake2b256) return create_builtin(algorithm, options);
    return create_openssl(algorithm, options);
}

Result::Result<Hasher> Hasher::create(HashAlgorithm algorithm) { return create(algorithm, ProviderOptions{}); }

Hasher::Hasher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

HasherState Hasher::state() const noexcept { return impl_ ? impl_->state : HasherState::MovedFrom; }

Result::Result<void> Hasher::update(std::span<const std::byte> data) {
    if (!impl_) return Result::failure(invalid_state("update", "hasher is moved-from"));
    if (!in_progress(impl_->state)) return Result::failure(invalid_state("update", "hasher is finalized or failed"));
    // An injected fault leaves the hasher Failed, just as a real backend error does, so later
    // calls are refused in both cases.
    if (auto injected = maybe_inject_fault(FaultOperation::HasherUpdate, "Crypto::Hasher::update")) {
        impl_->state = HasherState::Failed;
        return Result::failure(std::move(*injected));
    }
    if (impl_->is_builtin) {
        impl_->builtin.update(data);
    } else if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
        impl_->state = HasherState::Failed;
        return Result::failure(make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher::update failed"));
    }
    // Empty data gets here too and turns Fresh into Updating, although no byte was hashed.
    // EVP_DigestUpdate is skipped in that case, as an empty span may hold a null pointer.
    impl_->state = HasherState::Updating;
    return {};
}

Result::Result<void> Hasher::update(std::string_view text) { return update(std::as_bytes(std::span(text))); }

Result::Result<std::vector<std::byte>> Hasher::finalize() {
    if (!impl_) return Result::failure(invalid_state("finalize", "hasher is moved-from"));
    if (!in_progress(impl_->state)) return Result::failure(invalid_state("finalize", "hasher is finalized or failed"));
    if (auto injected = maybe_inject_fault(FaultOperation::HasherFinalize, "Crypto::Hasher::finalize")) {
        impl_->state = HasherState::Failed;
        return Result::failure(std::move(*injected));
    }
    if (impl_->is_builtin) {
        auto digest = impl_->builtin.finalize();
        impl_->state = HasherState::Finalized;
        return digest;
    }

    const int size = EVP_MD_get_size(impl_->md);
    // OpenSSL reports an error as a value of 0 or less; cast to size_t, a -1 would ask for an
    // enormous buffer.
    if (size <= 0) {
        impl_->state = HasherState::Failed;
        return Result::failure(
            make_crypto_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher::finalize: invalid digest size"));
    }
    std::vector<std::byte> digest(static_cast<std::size_t>(size));
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(digest.data()), &written) != 1) {
        impl_->state = HasherState::Failed;
        return Result::failure(make_openssl_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher::finalize failed"));
    }
    digest.resize(written);
    impl_->state = HasherState::Finalized;
    return digest;
}

Result::Result<std::vector<std::byte>> Hasher::export_state() const {
    if (!impl_) return Result::failure(invalid_state("export_state", "hasher is moved-from"));
    if (!in_progress(impl_->state)) return Result::failure(invalid_state("export_state", "hasher is not in progress"));
    if (!impl_->is_builtin) {
        return Result::failure(make_crypto_error(
            CryptoErrorCode::Unsupported, "Crypto::Hasher::export_state: state export requires the built-in backend"));
    }
    std::vector<std::byte> blob;
    if (!impl_->builtin.export_state(blob)) {
        return Result::failure(
            make_crypto_error(CryptoErrorCode::BackendFailure, "Crypto::Hasher::export_state: state export failed"));
    }
    return blob;
}

Result::Result<void> Hasher::import_state(std::span<const std::byte> bytes) {
    if (!impl_) return Result::failure(invalid_state("import_state", "hasher is moved-from"));
    if (!in_progress(impl_->state)) return Result::failure(invalid_state("import_state", "hasher is not in progress"));
    if (!impl_->is_builtin) {
        return Result::failure(make_crypto_error(
            CryptoErrorCode::Unsupported, "Crypto::Hasher::import_state: state import requires the built-in backend"));
    }
    if (!impl_->builtin.import_state(bytes)) {
        // The built-in import keeps the engine's earlier contents when it refuses a blob, yet the
        // hasher is marked Failed, so a caller that ignores the error cannot go on hashing from
        // the old position.
        impl_->state = HasherState::Failed;
        return Result::failure(make_crypto_error(CryptoErrorCode::InvalidArgument,
                                                 "Crypto::Hasher::import_state: malformed or incompatible state"));
    }
    // The state is left alone on success: a Fresh hasher stays Fresh, and the next update or
    // finalize goes on from the imported data.
    return {};
}

}  // namespace Zarn::Crypto
