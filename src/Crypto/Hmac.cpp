// HMAC-SHA1 and HMAC-SHA256: argument checks, fault point, then EVP_MAC or the built-in routine.
#include "Zarn/Crypto/Hmac.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "Crypto/BuiltinKeyed.hpp"
#include "Crypto/CryptoInternal.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"

namespace Zarn::Crypto {
namespace {

using Detail::make_openssl_error;
using Detail::non_null_bytes;

// Computes HMAC-SHA1 or HMAC-SHA256 into a caller's buffer or a new vector. The public functions
// all end in hmac_into_impl, which checks output size and overlap, asks the fault point and then
// picks the built-in routine or openssl_hmac. Refusals ahead of the fault point leave the output
// untouched, while failures from there on wipe it, so no partial result stays behind. The deleter
// serves both OpenSSL handle types, which lets the early returns release them.
struct MacDeleter {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

const unsigned char* bytes_ptr(std::span<const std::byte> bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Hands the error back so that a failing return can wipe and report in one expression. The error
// is an argument and is therefore built before the wipe runs.
Result::Error wiped(std::span<std::byte> output, Result::Error error) {
    secure_wipe(output);
    return error;
}

Result::Result<void> openssl_hmac(HashAlgorithm algorithm, std::span<const std::byte> key,
                                  std::span<const std::byte> message, std::span<std::byte> output,
                                  const ProviderOptions& options, std::string_view context) {
    // Starts with an empty error queue on this thread, so that entries from earlier OpenSSL calls
    // are not reported as the cause of a failure here.
    ERR_clear_error();
    std::unique_ptr<EVP_MAC, MacDeleter> mac(
        EVP_MAC_fetch(nullptr, "HMAC", Detail::property_or_null(options.property_query)));
    if (!mac) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::ProviderUnavailable,
                                                                fmt::format("{}: EVP_MAC_fetch failed", context))));
    }
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::BackendFailure,
                                                                fmt::format("{}: EVP_MAC_CTX_new failed", context))));
    }
    // OpenSSL only reads the parameter text; its signature merely lacks the const.
    char* digest_name = const_cast<char*>(algorithm == HashAlgorithm::Sha1 ? "SHA1" : "SHA256");
    // Length 0 makes OpenSSL measure the string itself. The array stores only a pointer to the
    // name, which must stay valid until EVP_MAC_init has read it; a string literal does.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    // EVP_MAC_init takes a null key pointer to mean that no key is being passed. An empty key is
    // legal in HMAC, so it has to go in as a non-null pointer with length 0.
    const auto key_bytes = non_null_bytes(key);
    if (EVP_MAC_init(ctx.get(), bytes_ptr(key_bytes), key_bytes.size(), params) != 1) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::ProviderUnavailable,
                                                                fmt::format("{}: EVP_MAC_init failed", context))));
    }
    // An empty message skips the update, since its span may hold a null pointer; EVP_MAC_final
    // still yields the MAC of the empty message.
    if (!message.empty() && EVP_MAC_update(ctx.get(), bytes_ptr(message), message.size()) != 1) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::BackendFailure,
                                                                fmt::format("{}: EVP_MAC_update failed", context))));
    }
    std::size_t written = 0;
    // The reported length has to match as well as the return code, or a short result would pass
    // with the end of the buffer unfilled.
    if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written, output.size()) != 1 ||
        written != output.size()) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::BackendFailure,
                                                                fmt::format("{}: EVP_MAC_final failed", context))));
    }
    return {};
}

Result::Result<void> hmac_into_impl(HashAlgorithm algorithm, std::span<const std::byte> key,
                                    std::span<const std::byte> message, std::span<std::byte> output,
                                    const ProviderOptions& options, std::string_view context) {
    // Whatever is not Sha1 is treated as SHA-256 here and in the code below, which holds because
    // the public functions pass only those two. The size must match exactly, so a 32-byte buffer
    // is refused for SHA-1.
    const std::size_t required = algorithm == HashAlgorithm::Sha1 ? 20 : 32;
    if (output.size() != required) {
        return Result::failure(make_crypto_error(CryptoErrorCode::InvalidArgument,
                                                 fmt::format("{}: output must be {} bytes", context, required)));
    }
    // This must come before the first failure that wipes the output: wiping a buffer that shares
    // memory with the key or message would destroy the caller's input.
    if (Detail::overlaps(key, output) || Detail::overlaps(message, output)) {
        return Result::failure(make_crypto_error(CryptoErrorCode::BufferOverlap,
                                                 fmt::format("{}: output buffer overlaps input", context)));
    }
    if (auto injected = Detail::maybe_inject_fault(FaultOperation::HmacCompute, context)) {
        return Result::failure(wiped(output, std::move(*injected)));
    }
    if (options.use_builtin) {
        // Only OpenSSL can act on a property query, so asking for one together with the built-in
        // backend is an error instead of being dropped unnoticed.
        if (!options.property_query.empty()) {
            return Result::failure(wiped(
                output, make_crypto_error(CryptoErrorCode::ProviderUnavailable,
                                          fmt::format("{}: property_query unavailable on built-in backend", context))));
        }
        if (algorithm == HashAlgorithm::Sha1) {
            Detail::builtin_hmac_sha1(key, message, output);
        } else {
            Detail::builtin_hmac_sha256(key, message, output);
        }
        return {};
    }
    return openssl_hmac(algorithm, key, message, output, options, context);
}

Result::Result<std::vector<std::byte>> hmac_vector(HashAlgorithm algorithm, std::span<const std::byte> key,
                                                   std::span<const std::byte> message, const ProviderOptions& options,
                                                   std::string_view context) {
    std::vector<std::byte> output(algorithm == HashAlgorithm::Sha1 ? 20 : 32);
    auto computed = hmac_into_impl(algorithm, key, message, output, options, context);
    // hmac_into_impl does not wipe on its size and overlap refusals; the wipe here holds for
    // whichever failure comes back.
    if (!computed) {
        secure_wipe(output);
        return Result::failure(std::move(computed).error());
    }
    return output;
}

// hmac_sha1 passes this context too, so its error texts carry the _into name.
constexpr std::string_view kSha1Context = "Crypto::hmac_sha1_into";
constexpr std::string_view kSha256Context = "Crypto::hmac_sha256_into";

}  // namespace

Result::Result<void> hmac_sha1_into(std::span<const std::byte> key, std::span<const std::byte> message,
                                    std::span<std::byte> output, const ProviderOptions& options) {
    return hmac_into_impl(HashAlgorithm::Sha1, key, message, output, options, kSha1Context);
}

Result::Result<void> hmac_sha256_into(std::span<const std::byte> key, std::span<const std::byte> message,
                                      std::span<std::byte> output, const ProviderOptions& options) {
    return hmac_into_impl(HashAlgorithm::Sha256, key, message, output, options, kSha256Context);
}

Result::Result<std::vector<std::byte>> hmac_sha1(std::span<const std::byte> key, std::span<const std::byte> message,
                                                 const ProviderOptions& options) {
    return hmac_vector(HashAlgorithm::Sha1, key, message, options, kSha1Context);
}

Result::Result<std::vector<std::byte>> hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message,
                                                   const ProviderOptions& options) {
    return hmac_vector(HashAlgorithm::Sha256, key, message, options, kSha256Context);
}

}  // namespace Zarn::Crypto
