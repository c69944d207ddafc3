// The checks of an upload's headers that source releases and binary variants share: the content
// digest and the shape of the signature and public key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// Which upload the signature headers belong to: "Package" reads "x-package-signature" and
// "x-package-public-key", "Binary" the "x-binary-…" pair; messages name them as "X-Package-Signature".
enum class SignedUpload { Package, Binary };

// Signature and public key as sent; both empty for an unsigned upload.
struct UploadSignature {
    std::string signature;
    std::string public_key;
};

// The lowercase hex SHA-256 of the body, checked against "x-content-sha256" when that header is
// present (byte for byte, so upper-case hex does not match): 400 "digest_mismatch". A hash that
// cannot be computed answers 500 and never yields a digest.
[[nodiscard]] std::expected<std::string, HttpResponse> checked_upload_digest(const HttpRequest& request);

// The signature headers, an empty or absent header counting as not provided: both or neither, the
// signature 128 and the key 64 hex digits of either case (kept as sent); else 400 "invalid_signature".
[[nodiscard]] std::expected<UploadSignature, HttpResponse> upload_signature(const HttpRequest& request,
                                                                           SignedUpload kind);

// Whether storing `upload_bytes` more keeps `used_bytes` within `quota_bytes` (equal is within).
[[nodiscard]] bool fits_quota(std::uint64_t used_bytes, std::uint64_t upload_bytes, std::uint64_t quota_bytes) noexcept;

}  // namespace Zarn::Build::Registry::Detail
