// The content rules of a signing-seed file, as a pure function over the file's bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance::Detail {

// Reading stops with an error above this many bytes; a file of exactly this size is read whole.
inline constexpr std::size_t kSeedFileLimit = 4096;
inline constexpr std::size_t kSeedHexChars = 64;

// The seed in `text`: 64 hex digits of either case, then nothing but C-locale whitespace. Refusals
// (InvalidArgument), checked in this order:
//   fewer than 64 bytes: "signing seed must contain exactly 64 hex characters followed only by whitespace"
//   a non-hex byte among the first 64: "signing seed contains a non-hexadecimal character"
//   a non-whitespace byte after them: "signing seed has trailing data after the 64 hex characters"
// The decoded bytes are wiped once the seed holds them; the caller wipes `text`.
[[nodiscard]] Result::Result<Crypto::Ed25519Seed> seed_from_text(std::string_view text);

}  // namespace Zarn::Build::Provenance::Detail
