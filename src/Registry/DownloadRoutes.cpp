// Release and binary downloads: the stored blob, checked to still have its recorded digest, with an
// entity tag and single byte ranges.
#include <filesystem>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/FileBody.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Zarn/Build/Util/SafeText.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Detail::BlobRefusal;

// The largest blob a download hands out.
constexpr std::uint64_t kMaxDownloadBytes = 268435456;  // 256 MiB

// What one download hands out: the stored blob and how the answer names it.
struct DownloadItem {
    std::string_view sha256;
    std::string_view content_type;
    std::string file_name;
    std::string_view corrupt_message;
};

BlobRefusal bad_blob(std::string message) { return BlobRefusal{.cause = Result::fail(std::move(message))}; }

// Opens the blob and checks that it still has its recorded digest (verify_blob_body says how).
std::variant<HttpFileBody, BlobRefusal> open_verified_blob(const std::filesystem::path& path, std::string_view sha256) {
    auto body = Detail::open_file_body(path, kMaxDownloadBytes);
    if (!body) return bad_blob(fmt::format("blob {} is missing, unreadable or over the download limit", sha256));
    if (auto refused = Detail::verify_blob_body(*body, sha256)) return std::move(*refused);
    return std::move(*body);
}

HttpResponse download_answer(const RegistryService& service, const HttpRequest& request, const DownloadItem& item) {
    // Only a digest names a file: any other text in a record (a damaged document) could lead the open
    // out of the store. Such a release or variant is answered as one whose blob is missing.
    if (!Detail::is_sha256_hex(item.sha256)) {
        return Detail::server_failure(
            ApiError::IntegrityError, item.corrupt_message,
            Result::fail(fmt::format("recorded digest \"{}\" is no SHA-256 digest, so no blob is opened for it",
                                     Util::safe_utf8(item.sha256, 128))));
    }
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
