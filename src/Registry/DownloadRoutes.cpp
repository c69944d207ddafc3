// Release and binary downloads: the stored blob, proved to still have its recorded digest, with an
// entity tag and single byte ranges.
#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/ReleaseAccess.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/ReadFile.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

// The most bytes one download reads into memory.
constexpr std::uint64_t kMaxDownloadBytes = 268435456;  // 256 MiB

// What one download hands out: the stored blob and how the answer names it.
struct DownloadItem {
    std::string_view sha256;
    std::string_view content_type;
    std::string file_name;
    std::string_view corrupt_message;
};

HttpResponse download_answer(const RegistryService& service, const HttpRequest& request, const DownloadItem& item) {
    // A matching tag is answered before the blob is touched: the client already holds these bytes.
    if (auto unchanged = Detail::not_modified_for(request, item.sha256)) return std::move(*unchanged);
    auto bytes = FileSystem::read_file_bounded(service.blob_path(item.sha256), {.max_bytes = kMaxDownloadBytes});
    if (!bytes) return Detail::api_error(ApiError::IntegrityError, item.corrupt_message);
    auto digest = Util::sha256_hex_checked(std::string_view(*bytes));
    if (!digest) return Detail::internal_failure(digest.error());
    if (!Util::digest_equal(*digest, item.sha256)) return Detail::api_error(ApiError::IntegrityError, item.corrupt_message);

    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.headers.insert_or_assign("Content-Type", std::string(item.content_type));
    response.headers.insert_or_assign("Content-Disposition", Detail::attachment_disposition(item.file_name));
    response.headers.insert_or_assign("X-Content-SHA256", std::string(item.sha256));
    response.headers.insert_or_assign("ETag", "\"" + std::string(item.sha256) + "\"");
    response.body = std::move(*bytes);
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
