// The built-in backend's keyed functions: HMAC-SHA1, HMAC-SHA256, HKDF-SHA256 and PBKDF2-HMAC-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Zarn::Crypto::Detail {

// These routines check nothing and cannot fail: the public operations establish the sizes,
// limits and the absence of overlap first. They allocate nothing and wipe every key-dependent
// intermediate before returning.

// Writes exactly 20 bytes at the start of `output`.
void builtin_hmac_sha1(std::span<const std::byte> key, std::span<const std::byte> message,
                       std::span<std::byte> output) noexcept;
// Writes exactly 32 bytes at the start of `output`.
void builtin_hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message,
                         std::span<std::byte> output) noexcept;
// Fills `output` (1 to 255 * 32 bytes; the block counter is one byte). An empty salt stands for
// 32 zero bytes.
void builtin_hkdf_sha256(std::span<const std::byte> input_key_material, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> output) noexcept;
// Fills `output`; 0 iterations count as 1.
void builtin_pbkdf2_hmac_sha256(std::span<const std::byte> password, std::span<const std::byte> salt,
                                std::uint32_t iterations, std::span<std::byte> output) noexcept;

}  // namespace Zarn::Crypto::Detail
