// Internal helpers of the crypto area: OpenSSL error reports, fault points, null-free spans, overlap checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"

namespace Zarn::Crypto::Detail {

// Reports a failed OpenSSL call: `context`, then ": " and the earliest queued OpenSSL error when
// there is one. Always leaves the thread's OpenSSL error queue empty.
[[nodiscard]] Result::Error make_openssl_error(CryptoErrorCode code, std::string_view context);

// Consulted once by each fault point; an error means the operation must fail with it.
[[nodiscard]] std::optional<Result::Error> maybe_inject_fault(FaultOperation operation, std::string_view name);

// The fetch property for OpenSSL: null for an empty query, so OpenSSL applies no filter.
[[nodiscard]] inline const char* property_or_null(const std::string& query) noexcept {
    return query.empty() ? nullptr : query.c_str();
}

// OpenSSL must never see a null data pointer, even for empty input.
inline constexpr std::byte kEmptyByte{0};
[[nodiscard]] inline std::span<const std::byte> non_null_bytes(std::span<const std::byte> bytes) noexcept {
    return bytes.empty() ? std::span<const std::byte>(&kEmptyByte, 0) : bytes;
}

// Whether a non-empty input shares at least one byte with the output; buffers that only touch
// do not overlap, and an empty input never does.
[[nodiscard]] inline bool overlaps(std::span<const std::byte> input, std::span<const std::byte> output) noexcept {
    if (input.empty()) return false;
    const auto in_begin = reinterpret_cast<std::uintptr_t>(input.data());
    const auto out_begin = reinterpret_cast<std::uintptr_t>(output.data());
    return in_begin < out_begin + output.size() && out_begin < in_begin + input.size();
}

}  // namespace Zarn::Crypto::Detail
