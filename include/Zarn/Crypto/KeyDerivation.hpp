// PBKDF2-HMAC-SHA256 and HKDF-SHA256 over OpenSSL's EVP_KDF or the built-in routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Crypto {

inline constexpr std::uint32_t kPbkdf2MaxIterations = 10000000;
inline constexpr std::size_t kPbkdf2MaxSaltBytes = 65536;
inline constexpr std::size_t kPbkdf2MaxOutputBytes = 1024;
inline constexpr std::size_t kHkdfMaxOutputBytes = 4096;

// Checks, in order and without touching the output: iterations 1..10000000, salt at most 65536
// bytes, output 1..1024 bytes, no overlap of password or salt with the output. Any later failure
// wipes the whole output.
[[nodiscard]] Result::Result<void> pbkdf2_hmac_sha256_into(std::span<const std::byte> password,
                                                           std::span<const std::byte> salt, std::uint32_t iterations,
                                                           std::span<std::byte> output,
                                                           const ProviderOptions& options = {});
// The same into a new vector of `length` bytes; a length above 1024 is refused before allocating.
[[nodiscard]] Result::Result<std::vector<std::byte>> pbkdf2_hmac_sha256(std::span<const std::byte> password,
                                                                        std::span<const std::byte> salt,
                                                                        std::uint32_t iterations, std::uint64_t length,
                                                                        const ProviderOptions& options = {});

// Extract then expand (RFC 5869) into 1..4096 output bytes; an empty salt stands for 32 zero
// bytes. Checks the output size and overlaps before touching the output; any later failure
// wipes it. No cap applies to the key material, salt or info, but OpenSSL 3.0 refuses a long info
// on its own (3.0.19: more than 32768 bytes) inside EVP_KDF_derive, which comes back as
// BackendFailure "Crypto::hkdf_sha256: EVP_KDF_derive failed"; the built-in backend takes any info.
[[nodiscard]] Result::Result<void> hkdf_sha256(std::span<const std::byte> input_key_material,
                                               std::span<const std::byte> salt, std::span<const std::byte> info,
                                               std::span<std::byte> output, const ProviderOptions& options = {});

}  // namespace Zarn::Crypto
