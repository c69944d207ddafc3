// Byte-buffer helpers for tests: texts and hex digits as byte vectors, digests as hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Encoding/Hex.hpp"

namespace ZarnTest {

using ByteVector = std::vector<std::byte>;

// The characters of `text` as bytes.
inline ByteVector bytes_of(std::string_view text) {
    const auto view = std::as_bytes(std::span(text));
    return ByteVector(view.begin(), view.end());
}

// The bytes that `hex` spells; throws on malformed test data so a typo cannot pass silently.
inline ByteVector from_hex(std::string_view hex) {
    const auto decoded = Zarn::Encoding::Hex::decode(hex);
    if (!decoded) throw std::invalid_argument("malformed hex in test data");
    ByteVector out(decoded->size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte{(*decoded)[i]};
    return out;
}

inline std::string to_hex(std::span<const std::byte> bytes) { return Zarn::Encoding::Hex::encode(bytes); }

// `size` bytes following the pattern i % 251, so no block of a long input repeats another.
inline ByteVector pattern_bytes(std::size_t size) {
    ByteVector out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::byte{static_cast<std::uint8_t>(i % 251)};
    return out;
}

}  // namespace ZarnTest
