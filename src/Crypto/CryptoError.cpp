// The crypto error domain: code-to-kind table, error builders and OpenSSL error reports.
#include "Zarn/Crypto/CryptoError.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/err.h>

#include "Crypto/CryptoInternal.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"

namespace Zarn::Crypto {

using Result::ErrorKind;

ErrorKind crypto_error_kind(CryptoErrorCode code) noexcept {
    static constexpr std::array<ErrorKind, 17> kKinds = {
        ErrorKind::Internal,         // 0: not a code
        ErrorKind::InvalidArgument,  // 1 InvalidArgument
        ErrorKind::InvalidArgument,  // 2 InvalidKeySize
        ErrorKind::InvalidArgument,  // 3 InvalidSignatureSize
        ErrorKind::InvalidArgument,  // 4 InputTooLarge
        ErrorKind::InvalidArgument,  // 5 OutputTooLarge
        ErrorKind::InvalidArgument,  // 6 BufferOverlap
        ErrorKind::Conflict,         // 7 InvalidState
        ErrorKind::Unsupported,      // 8 Unsupported
        ErrorKind::Internal,         // 9 ProviderUnavailable
        ErrorKind::Internal,         // 10 BackendFailure
        ErrorKind::Io,               // 11 IoError
        ErrorKind::Cancelled,        // 12 reserved
        ErrorKind::Timeout,          // 13 reserved
        ErrorKind::Unavailable,      // 14 reserved
        ErrorKind::LimitExceeded,    // 15 reserved
        ErrorKind::Cancelled,        // 16 reserved
    };
    const auto index = static_cast<std::uint32_t>(code);
    return index < kKinds.size() ? kKinds[index] : ErrorKind::Internal;
}

Result::Error make_crypto_error(CryptoErrorCode code, std::string message, std::error_code system_error) {
    // The shared cap keeps UTF-8 characters whole, which a plain byte cut would not.
    return Result::make_error(crypto_error_kind(code), Result::kCryptoDomain, static_cast<std::int32_t>(code),
                              system_error, std::move(message));
}

bool has_openssl_backend() noexcept { return true; }

namespace Detail {

Result::Error make_openssl_error(CryptoErrorCode code, std::string_view context) {
    const unsigned long earliest = ERR_get_error();
    ERR_clear_error();
    if (earliest == 0) return make_crypto_error(code, std::string(context));
    std::array<char, 256> text{};
    ERR_error_string_n(earliest, text.data(), text.size());
    return make_crypto_error(code, fmt::format("{}: {}", context, text.data()));
}

}  // namespace Detail
}  // namespace Zarn::Crypto
