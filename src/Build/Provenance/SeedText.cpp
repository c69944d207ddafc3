// The content rules of a signing-seed file.
#include "Build/Provenance/SeedText.hpp"

#include <cstdint>
#include <span>

#include "Build/Provenance/ProvenanceError.hpp"
#include "Zarn/Crypto/SecureMemory.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Provenance::Detail {

namespace {

// Turns the text of a signing-seed file into a seed, stopping at the first rule it breaks: length,
// then the 64 digits, then what follows them. The refusals written here share one helper and so
// one error kind, and their messages never quote the text, which is secret.
Result::Error invalid(std::string message) {
    return make_error(Result::ErrorKind::InvalidArgument, std::move(message));
}

}  // namespace

Result::Result<Crypto::Ed25519Seed> seed_from_text(std::string_view text) {
    // Keeps both substr calls below in range; at exactly 64 bytes the tail is empty, which is
    // accepted.
    if (text.size() < kSeedHexChars) {
        return Result::failure(
            invalid("signing seed must contain exactly 64 hex characters followed only by whitespace"));
    }
    const std::string_view digits = text.substr(0, kSeedHexChars);
    if (!Encoding::Hex::all_digits(digits)) {
        return Result::failure(invalid("signing seed contains a non-hexadecimal character"));
    }
    // Only the C locale's white space may follow; trim_ascii spells that set out, free of any locale.
    if (!Str::trim_ascii(text.substr(kSeedHexChars)).empty()) {
        return Result::failure(invalid("signing seed has trailing data after the 64 hex characters"));
    }
    auto decoded = Encoding::Hex::decode(digits);
    if (!decoded) return Result::failure(invalid("signing seed could not be decoded"));
    // Held as a Result instead of being unwrapped, so the wipe on the next line runs even when
    // from_bytes fails.
    auto seed = Crypto::Ed25519Seed::from_bytes(std::as_bytes(std::span(*decoded)));
    Crypto::secure_wipe(std::as_writable_bytes(std::span(*decoded)));
    return seed;
}

}  // namespace Zarn::Build::Provenance::Detail
