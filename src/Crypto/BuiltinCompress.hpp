// The compression functions of the built-in engines, each over a run of consecutive blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Crypto/BuiltinEngines.hpp"

namespace Zarn::Crypto::Detail {

// Each function compresses `count` whole blocks (64 bytes for SHA-1 and SHA-256, 128 for SHA-512
// and BLAKE2b) into the chaining words. The message schedule is wiped once, after the last block of
// the run: a run is one update's worth of input, so the wipe does not cost a pass per block.

void sha1_compress_blocks(std::array<std::uint32_t, 5>& h, const std::byte* blocks, std::size_t count) noexcept;

// The SHA-256 compression the calling thread uses: the CPU's SHA extensions when it has them,
// the portable code otherwise (ShaDispatch.hpp).
void sha256_compress_blocks(std::array<std::uint32_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept;
void sha256_compress_blocks_portable(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                     std::size_t count) noexcept;
// Only for CPUs that cpu_has_sha_extensions() accepts; elsewhere it faults on its first instruction.
void sha256_compress_blocks_sha_ni(std::array<std::uint32_t, 8>& h, const std::byte* blocks,
                                   std::size_t count) noexcept;

// SHA-512 likewise: the AVX2 and BMI2 form when the CPU has them (with AVX-512VL rotations where
// it has those too), the portable code otherwise.
void sha512_compress_blocks(std::array<std::uint64_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept;
void sha512_compress_blocks_portable(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                     std::size_t count) noexcept;
// Only for CPUs that cpu_has_avx2_bmi2() accepts, and the second only where cpu_has_avx512vl() does too.
void sha512_compress_blocks_avx2(std::array<std::uint64_t, 8>& h, const std::byte* blocks, std::size_t count) noexcept;
void sha512_compress_blocks_avx512(std::array<std::uint64_t, 8>& h, const std::byte* blocks,
                                   std::size_t count) noexcept;

// Blocks that are not the last: adds 128 to the byte counter before each one.
void blake2b_compress_blocks(Blake2bState& state, const std::byte* blocks, std::size_t count) noexcept;
// The final block; the counter already includes its bytes.
void blake2b_compress_last(Blake2bState& state, const std::byte* block) noexcept;

}  // namespace Zarn::Crypto::Detail
