// The provenance error builder and the strict hex decoding of signature and key texts.
#include "Build/Provenance/ProvenanceError.hpp"

#include <system_error>

#include <fmt/format.h>

#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Provenance::Detail {

// Wraps provenance failures in the generic error domain and turns fixed-length hex text into raw
// bytes, reporting bad input through that same wrapper. The system code is always 0, so the kind
// and message alone describe the failure.
Result::Error make_error(Result::ErrorKind kind, std::string message) {
    return Result::make_error(kind, Result::kGenericDomain, 0, std::error_code(0, std::system_category()),
                              std::move(message));
}

// An expected length of 64 yields a 32-byte string, which may hold zero bytes and so must be used
// with its size. Error messages carry the label and lengths, never the text itself.
Result::Result<std::string> decode_hex_exact(std::string_view text, std::size_t expected_chars,
                                             std::string_view label) {
    if (text.size() != expected_chars) {
        return Result::failure(make_error(
            Result::ErrorKind::InvalidArgument,
            fmt::format("{} must be exactly {} hex characters, got {}", label, expected_chars, text.size())));
    }
    if (!Encoding::Hex::all_digits(text)) {
        return Result::failure(make_error(Result::ErrorKind::InvalidArgument,
                                          fmt::format("{} contains a non-hexadecimal character", label)));
    }
    auto decoded = Encoding::Hex::decode(text);
    if (!decoded) {
        return Result::failure(
            make_error(Result::ErrorKind::InvalidArgument, fmt::format("{} could not be decoded", label)));
    }
    return std::string(decoded->begin(), decoded->end());
}

}  // namespace Zarn::Build::Provenance::Detail
