// The crypto error domain: its codes, their kinds and the one builder of crypto errors.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Crypto {

// Codes of the crypto domain (18). Where two could apply, argument shape problems win over
// backend problems: size and overlap checks run before any backend is touched.
enum class CryptoErrorCode : std::uint32_t {
    InvalidArgument = 1,       // malformed input: bad state blob, wrong output size, iteration count
    InvalidKeySize = 2,        // a key or seed of the wrong length
    InvalidSignatureSize = 3,  // a signature of the wrong length
    InputTooLarge = 4,         // an input above its cap
    OutputTooLarge = 5,        // a requested output above its cap
    BufferOverlap = 6,         // an output sharing bytes with an input
    InvalidState = 7,          // moved-from, finalized or failed hasher; invalid key handle
    Unsupported = 8,           // unknown algorithm; operation the chosen backend lacks
    ProviderUnavailable = 9,   // failed fetch, initialisation or key creation; query on built-in
    BackendFailure = 10,       // failed allocation or later backend step
    IoError = 11,              // a file that cannot be opened or read
    // 12 to 16 are reserved: no operation reports them, but injected faults may carry them.
    Reserved12 = 12,
    Reserved13 = 13,
    Reserved14 = 14,
    Reserved15 = 15,
    Reserved16 = 16,
};

// The ErrorKind of a code; values outside 1..16 are Internal.
[[nodiscard]] Result::ErrorKind crypto_error_kind(CryptoErrorCode code) noexcept;

// Builds a crypto-domain error under the shared message cap.
[[nodiscard]] Result::Error make_crypto_error(CryptoErrorCode code, std::string message,
                                              std::error_code system_error = {});

}  // namespace Zarn::Crypto
