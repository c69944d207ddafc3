// Release and binary downloads: the stored blob, checked to still have its recorded digest, with an
// entity tag and single byte ranges.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/FileBody.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Registry/VerifiedBlobs.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

// The largest blob a download hands out.
constexpr std::uint64_t kMaxDownloadBytes = 268435456;  // 256 MiB
// The digest check reads the blob in pieces of this size, so memory stays flat whatever its size.
constexpr std::size_t kHashChunkBytes = 262144;

// What one download hands out: the stored blob and how the answer names it.
struct DownloadItem {
    std::string_view sha256;
    std::string_view content_type;
    std::string file_name;
    std::string_view corrupt_message;
};

// Why a blob cannot be handed out: it is missing or corrupt, or the digest could not be computed.
struct BlobRefusal {
    bool hash_failed = false;  // the server's own hashing failed; otherwise the blob is bad
    Result::Error cause;
};

BlobRefusal bad_blob(std::string message) { return BlobRefusal{.cause = Result::fail(std::move(message))}; }

// Checks, by reading the whole of `body` once, that it has the digest `sha256`.
std::optional<BlobRefusal> hash_refusal(const HttpFileBody& body, std::string_view sha256) {
    auto hasher = Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256);
    if (!hasher) return BlobRefusal{true, std::move(hasher).error()};
    std::vector<char> chunk(kHashChunkBytes);
    for (std::uint64_t done = 0; done < body.length;) {
        const ssize_t got = ::pread(body.file->get(), chunk.data(), chunk.size(), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error_number = errno;
            return BlobRefusal{.cause = System::errno_error(fmt::format("cannot read blob {}", sha256), error_number)};
        }
        if (got == 0) return bad_blob(fmt::format("blob {} is shorter than it was", sha256));
        const auto piece = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), body.length - done);
        if (auto fed = hasher->update(std::as_bytes(std::span(chunk.data(), piece))); !fed) {
            return BlobRefusal{true, std::move(fed).error()};
        }
        done += piece;
    }
    auto digest = hasher->finalize();
    if (!digest) return BlobRefusal{true, std::move(digest).error()};
    if (!Util::digest_equal(Encoding::Hex::encode(std::span<const std::byte>(*digest)), sha256)) {
        return bad_blob(fmt::format("blob {} no longer has its digest", sha256));
    }
    return std::nullopt;
}

// Opens the blob and checks that it still has its recorded digest: by reading it once, unless this
// process did so less than the trust limit ago and the file has not changed through the file system
// since (blobs are immutable, so that is the common case). That shortcut is no proof: damage below
// the file system keeps the file's identity, and the trust limit bounds how long it can go unseen.
// The answer is sent from this same descriptor, so bytes that were hashed are the bytes that leave.
std::variant<HttpFileBody, BlobRefusal> open_verified_blob(const std::filesystem::path& path, std::string_view sha256) {
    auto body = Detail::open_file_body(path, kMaxDownloadBytes);
    if (!body) return bad_blob(fmt::format("blob {} is missing, unreadable or over the download limit", sha256));
    // Taken before the identity, so that any change after it shows as a new identity.
    const auto hash_started = std::chrono::system_clock::now();
    struct stat status {};
    if (::fstat(body->file->get(), &status) != 0) {
        return BlobRefusal{.cause = System::errno_error(fmt::format("cannot examine blob {}", sha256), errno)};
    }
    const auto identity = Detail::FileIdentity::of(status);
    Detail::VerifiedBlobs& verified = Detail::verified_blobs();
    if (identity.size == body->length && verified.verified(identity, sha256)) return std::move(*body);
    if (auto refused = hash_refusal(*body, sha256)) return std::move(*refused);
    verified.remember(identity, sha256, hash_started);
    return std::move(*body);
}

HttpResponse download_answer(const RegistryService& service, const HttpRequest& request, const DownloadItem& item) {
    // A matching tag is answered before the blob is touched: the client already holds these bytes.
    if (auto unchanged = Detail::not_modified_for(request, item.sha256)) return std::move(*unchanged);
    auto blob = open_verified_blob(service.blob_path(item.sha256), item.sha256);
    if (auto* refused = std::get_if<BlobRefusal>(&blob)) {
        if (refused->hash_failed) return Detail::internal_failure(refused->cause);
        return Detail::server_failure(ApiError::IntegrityError, item.corrupt_message, refused->cause);
    }

    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.headers.insert_or_assign("Content-Type", std::string(item.content_type));
    response.headers.insert_or_assign("Content-Disposition", Detail::attachment_disposition(item.file_name));
    response.headers.insert_or_assign("X-Content-SHA256", std::string(item.sha256));
    response.headers.insert_or_assign("ETag", fmt::format("\"{}\"", item.sha256));
    response.file_body = std::move(std::get<HttpFileBody>(blob));
    return Detail::apply_range(std::move(response), request.header("range").value_or(std::string_view()));
}

}  // namespace

HttpResponse RegistryService::route_release_download_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    const ReleaseMeta& release = *found->release;
    return download_answer(*this, api.http,
                           {.sha256 = release.sha256,
                            .content_type = "application/x-tar",
                            .file_name = std::string(api.segments[3]) + "-" + std::string(api.segments[4]) + ".tar",
                            .corrupt_message = "stored CAS blob missing or corrupted"});
}

HttpResponse RegistryService::route_variant_download_locked(const ApiRequest& api) {
    auto found = Detail::find_readable_release(packages, api);
    if (!found) return std::move(found).error();
    auto variant = Detail::find_variant(*found->release, api.segments[6]);
    if (!variant) return std::move(variant).error();
    return download_answer(*this, api.http,
                           {.sha256 = (*variant)->sha256,
                            .content_type = "application/octet-stream",
                            .file_name = std::string(api.segments[3]) + "-" + std::string(api.segments[4]) + "-" +
                                         std::string(api.segments[6]) + ".bin",
                            .corrupt_message = "stored binary blob missing or corrupted"});
}

}  // namespace Zarn::Build::Registry
