// The header checks that source releases and binary variants share.
#include "Registry/UploadChecks.hpp"

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// The refusal messages in upload_signature spell out 128 and 64 as text, so a change to these
// constants needs one there too.
constexpr std::size_t kSignatureHexDigits = 128;
constexpr std::size_t kPublicKeyHexDigits = 64;

bool is_hex_of_length(std::string_view text, std::size_t length) noexcept {
    return text.size() == length && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A header that is absent and one that is sent empty both come out as an empty string, which gives
// the checks below a single test for "not provided".
std::string header_or_empty(const HttpRequest& request, std::string_view name) {
    return std::string(request.header(name).value_or(std::string_view()));
}

}  // namespace

std::expected<std::string, HttpResponse> checked_upload_digest(const HttpRequest& request) {
    auto digest = Util::sha256_hex_checked(std::string_view(request.body));
    if (!digest) return std::unexpected(internal_failure(digest.error()));
    if (const auto expected = request.header("x-content-sha256"); expected && !Util::digest_equal(*expected, *digest)) {
        return std::unexpected(api_error(ApiError::DigestMismatch, "X-Content-SHA256 does not match uploaded bytes"));
    }
    return std::move(*digest);
}

std::expected<UploadSignature, HttpResponse> upload_signature(const HttpRequest& request, SignedUpload kind) {
    const std::string_view noun = kind == SignedUpload::Package ? "Package" : "Binary";
    const std::string_view prefix = kind == SignedUpload::Package ? "x-package-" : "x-binary-";
    UploadSignature sent{.signature = header_or_empty(request, fmt::format("{}signature", prefix)),
                         .public_key = header_or_empty(request, fmt::format("{}public-key", prefix))};
    auto refuse = [](std::string message) {
        return std::unexpected(api_error(ApiError::InvalidSignature, message));
    };
    // True when exactly one of the two is empty. Past this point both are present or both are
    // empty, and an empty pair skips the shape checks and is returned as an unsigned upload.
    if (sent.signature.empty() != sent.public_key.empty()) {
        return refuse(fmt::format("X-{0}-Signature and X-{0}-Public-Key must be provided together", noun));
    }
    if (!sent.signature.empty() && !is_hex_of_length(sent.signature, kSignatureHexDigits)) {
        return refuse(fmt::format("X-{}-Signature must be 128 hex characters", noun));
    }
    if (!sent.public_key.empty() && !is_hex_of_length(sent.public_key, kPublicKeyHexDigits)) {
        return refuse(fmt::format("X-{}-Public-Key must be 64 hex characters", noun));
    }
    return sent;
}

// Subtracts instead of adding, because used_bytes + upload_bytes could wrap around; the first test
// keeps the subtraction from wrapping in turn. With 90 used of 100, 10 more fits (10 <= 10) and 11
// does not; with 101 used, even 0 more is refused.
bool fits_quota(std::uint64_t used_bytes, std::uint64_t upload_bytes, std::uint64_t quota_bytes) noexcept {
    return used_bytes <= quota_bytes && upload_bytes <= quota_bytes - used_bytes;
}

}  // namespace Zarn::Build::Registry::Detail
