// PBKDF2-HMAC-SHA256 and HKDF-SHA256: argument checks, fault point, then EVP_KDF or the built-in routine.
#include "Zarn/Crypto/KeyDerivation.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "Crypto/BuiltinKeyed.hpp"
#include "Crypto/CryptoInternal.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"

namespace Zarn::Crypto {
namespace {

using Detail::make_openssl_error;

// Derives key bytes with PBKDF2 or HKDF, both over HMAC-SHA256, into a buffer whose size is the
// requested key length. Each derivation checks its arguments, asks the fault point and then runs
// the built-in routine or packs its inputs into an OSSL_PARAM list for openssl_derive. Argument
// refusals leave the output as it was, while failures from the fault point on wipe it. The
// parameter lists hold pointers and not copies, so the inputs must stay alive and unchanged until
// the derivation returns.
constexpr std::string_view kPbkdf2Context = "Crypto::pbkdf2_hmac_sha256";
constexpr std::string_view kHkdfContext = "Crypto::hkdf_sha256";

// One overload per handle type lets the same deleter free the KDF and its context when an early
// return leaves the scope.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

Result::Error argument_error(CryptoErrorCode code, std::string_view context, std::string_view problem) {
    return make_crypto_error(code, fmt::format("{}: {}", context, problem));
}

// Wipes and returns the error in one expression; callers build the error first, as an argument, so
// it describes the failed call.
Result::Error wiped(std::span<std::byte> output, Result::Error error) {
    secure_wipe(output);
    return error;
}

// OpenSSL reads octet-string parameters only; its constructor merely lacks the const.
OSSL_PARAM octets(const char* key, std::span<const std::byte> bytes) {
    // An empty span may hold a null pointer, so the pointer is replaced while the length stays 0
    // and the parameter still counts as given.
    const auto data = Detail::non_null_bytes(bytes);
    return OSSL_PARAM_construct_octet_string(key, const_cast<std::byte*>(data.data()), data.size());
}

OSSL_PARAM sha256_digest_param() {
    // Length 0 makes OpenSSL measure the string. The literal has static storage, so the pointer
    // stays valid after this function returns.
    return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
}

// Fetches the KDF `name`, derives into `output` with `params`, and wipes `output` on failure.
Result::Result<void> openssl_derive(const char* name, const OSSL_PARAM* params, std::span<std::byte> output,
                                    const ProviderOptions& options, std::string_view context) {
    // Clears older entries from this thread's error queue, so that a failure below is not
    // explained by an earlier call's error.
    ERR_clear_error();
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(
        EVP_KDF_fetch(nullptr, name, Detail::property_or_null(options.property_query)));
    if (!kdf) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::ProviderUnavailable,
                                                                fmt::format("{}: EVP_KDF_fetch failed", context))));
    }
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::BackendFailure,
                                                                fmt::format("{}: EVP_KDF_CTX_new failed", context))));
    }
    // The parameters are applied by this same call, so the context needs no setup step before it,
    // and the KDF is asked for exactly output.size() bytes.
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), output.size(), params) != 1) {
        return Result::failure(wiped(output, make_openssl_error(CryptoErrorCode::BackendFailure,
                                                                fmt::format("{}: EVP_KDF_derive failed", context))));
    }
    return {};
}

// An output longer than the operation's cap is refused before anything is derived.
std::optional<Result::Error> output_cap_refusal(std::uint64_t size, std::uint64_t cap, std::string_view context) {
    // The cap itself is allowed: with a cap of 64, a size of 64 passes and 65 is refused. Nothing
    // is wiped on refusal, as the overlap check has not run yet and the output might share memory
    // with an input.
    if (size <= cap) return std::nullopt;
    return argument_error(CryptoErrorCode::OutputTooLarge, context,
                          fmt::format("output size exceeds {} byte cap", cap));
}

// The built-in backend takes no property query; the refusal wipes like every later failure.
std::optional<Result::Error> builtin_refusal(const ProviderOptions& options, std::span<std::byte> output,
                                             std::string_view context) {
    if (options.property_query.empty()) return std::nullopt;
    return wiped(output, argument_error(CryptoErrorCode::ProviderUnavailable, context,
                                        "property_query unavailable on built-in backend"));
}

}  // namespace

Result::Result<void> pbkdf2_hmac_sha256_into(std::span<const std::byte> password, std::span<const std::byte> salt,
                                             std::uint32_t iterations, std::span<std::byte> output,
                                             const ProviderOptions& options) {
    // PBKDF2 costs the iteration count times the number of 32-byte output blocks, so this limit
    // and the output cap together bound the work. For example, 1000 iterations for 40 bytes make
    // two blocks and 2000 HMAC rounds.
    if (iterations == 0 || iterations > kPbkdf2MaxIterations) {
        return Result::failure(argument_error(CryptoErrorCode::InvalidArgument, kPbkdf2Context,
                                              fmt::format("iterations must be 1..{}", kPbkdf2MaxIterations)));
    }
    if (salt.size() > kPbkdf2MaxSaltBytes) {
        return Result::failure(argument_error(CryptoErrorCode::InputTooLarge, kPbkdf2Context,
                                              fmt::format("salt exceeds {} byte cap", kPbkdf2MaxSaltBytes)));
    }
    if (output.empty()) {
        return Result::failure(
            argument_error(CryptoErrorCode::InvalidArgument, kPbkdf2Context, "output buffer must be non-empty"));
    }
    if (auto refused = output_cap_refusal(output.size(), kPbkdf2MaxOutputBytes, kPbkdf2Context))
        return Result::failure(std::move(*refused));
    // Has to precede the fault point, because failures from there on wipe the output and would
    // erase a password or salt that shares its memory.
    if (Detail::overlaps(password, output) || Detail::overlaps(salt, output)) {
        return Result::failure(
            argument_error(CryptoErrorCode::BufferOverlap, kPbkdf2Context, "output buffer overlaps input"));
    }
    if (auto injected = Detail::maybe_inject_fault(FaultOperation::Pbkdf2Derive, kPbkdf2Context)) {
        return Result::failure(wiped(output, std::move(*injected)));
    }
    if (options.use_builtin) {
        if (auto refused = builtin_refusal(options, output, kPbkdf2Context))
            return Result::failure(std::move(*refused));
        Detail::builtin_pbkdf2_hmac_sha256(password, salt, iterations, output);
        return {};
    }
    // The parameter list keeps the address of this variable, so it must live until openssl_derive
    // has returned.
    unsigned int iteration_count = iterations;
    const OSSL_PARAM params[] = {
        sha256_digest_param(),
        octets(OSSL_KDF_PARAM_PASSWORD, password),
        octets(OSSL_KDF_PARAM_SALT, salt),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iteration_count),
        OSSL_PARAM_construct_end(),
    };
    return openssl_derive("PBKDF2", params, output, options, kPbkdf2Context);
}

Result::Result<std::vector<std::byte>> pbkdf2_hmac_sha256(std::span<const std::byte> password,
                                                          std::span<const std::byte> salt, std::uint32_t iterations,
                                                          std::uint64_t length, const ProviderOptions& options) {
    // Checked here as well as in pbkdf2_hmac_sha256_into, because the vector is allocated before
    // that call. An oversized length is therefore reported ahead of a bad iteration count or salt.
    if (auto refused = output_cap_refusal(length, kPbkdf2MaxOutputBytes, kPbkdf2Context))
        return Result::failure(std::move(*refused));
    // A length of 0 passes the cap and gives an empty vector, which pbkdf2_hmac_sha256_into then
    // refuses as InvalidArgument.
    std::vector<std::byte> output(static_cast<std::size_t>(length));
    auto derived = pbkdf2_hmac_sha256_into(password, salt, iterations, output, options);
    if (!derived) {
        secure_wipe(output);
        return Result::failure(std::move(derived).error());
    }
    return output;
}

Result::Result<void> hkdf_sha256(std::span<const std::byte> input_key_material, std::span<const std::byte> salt,
                                 std::span<const std::byte> info, std::span<std::byte> output,
                                 const ProviderOptions& options) {
    if (output.empty()) {
        return Result::failure(
            argument_error(CryptoErrorCode::InvalidArgument, kHkdfContext, "output buffer must be non-empty"));
    }
    if (auto refused = output_cap_refusal(output.size(), kHkdfMaxOutputBytes, kHkdfContext))
        return Result::failure(std::move(*refused));
    // The info input matters as much as the other two: HKDF reads it again for each 32-byte block.
    // With 64 bytes requested, writing the first block over info would change the second.
    if (Detail::overlaps(input_key_material, output) || Detail::overlaps(salt, output) ||
        Detail::overlaps(info, output)) {
        return Result::failure(
            argument_error(CryptoErrorCode::BufferOverlap, kHkdfContext, "output buffer overlaps input"));
    }
    if (auto injected = Detail::maybe_inject_fault(FaultOperation::HkdfDerive, kHkdfContext)) {
        return Result::failure(wiped(output, std::move(*injected)));
    }
    if (options.use_builtin) {
        // This refusal comes after the fault point, so the output is wiped and a matching
        // configured fault has already counted the call.
        if (auto refused = builtin_refusal(options, output, kHkdfContext)) return Result::failure(std::move(*refused));
        Detail::builtin_hkdf_sha256(input_key_material, salt, info, output);
        return {};
    }
    // Empty salt and info go in with length 0, never left out; without a mode parameter
    // OpenSSL extracts and then expands.
    const OSSL_PARAM params[] = {
        sha256_digest_param(),
        octets(OSSL_KDF_PARAM_KEY, input_key_material),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    return openssl_derive("HKDF", params, output, options, kHkdfContext);
}

}  // namespace Zarn::Crypto
