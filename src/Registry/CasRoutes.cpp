// Content-addressed store routes: cache blobs named by their SHA-256 and action records named by
// their action key, both under action-cache/ (release archives under cas/blobs are never reached here).
#include <filesystem>

#include "Registry/ApiError.hpp"
#include "Registry/BuildCache.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/ReadFile.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

constexpr std::uint32_t kBlobMode = 0444;
constexpr std::uint32_t kRecordMode = 0644;

// The frame has checked the shape: api, v1, cas, store, key.
bool is_blob_store(const RegistryService::ApiRequest& api) { return api.segments[3] == "blobs"; }

std::filesystem::path fanout_path(const std::filesystem::path& store, std::string_view key, std::string_view suffix) {
    return store / key.substr(0, 2) / (std::string(key) + std::string(suffix));
}

HttpResponse put_answer(std::uint16_t status, bool created) {
    return Detail::json_answer(status, Util::JsonObject().add("stored", true).add("created", created));
}

}  // namespace

std::filesystem::path RegistryService::action_blob_path(std::string_view key) const {
    return fanout_path(action_blobs_dir, key, "");
}

std::filesystem::path RegistryService::action_record_path(std::string_view key) const {
    return fanout_path(action_records_dir, key, ".json");
}

HttpResponse RegistryService::route_cas_get_locked(const ApiRequest& api) {
    const bool blob = is_blob_store(api);
    const std::string_view key = api.segments[4];
    auto bytes = FileSystem::read_file_bounded(blob ? action_blob_path(key) : action_record_path(key),
                                               {.max_bytes = Detail::cache_read_limit(config)});
    if (!bytes) return Detail::api_error(ApiError::NotFound, "CAS object not found");
    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.headers.insert_or_assign("Content-Type",
                                      blob ? "application/octet-stream" : "application/json; charset=utf-8");
    response.body = std::move(*bytes);
    return response;
}

HttpResponse RegistryService::route_cas_put_locked(const ApiRequest& api) {
    const bool blob = is_blob_store(api);
    const std::string key(api.segments[4]);
    const std::string& actor = api.caller->username;
    const std::string& body = api.http.body;
    if (!Detail::holds_privilege(api.caller, "publish")) {
        append_audit_locked(actor, "cas.put", key, "denied", "missing publish scope");
        return Detail::api_error(ApiError::Forbidden, "publish scope required");
    }
    if (blob) {
        auto digest = Util::sha256_hex_checked(std::string_view(body));
        if (!digest) return Detail::internal_failure(digest.error());
        if (!Util::digest_equal(*digest, key)) {
            append_audit_locked(actor, "cas.put", key, "denied", "blob digest mismatch");
            return Detail::api_error(ApiError::DigestMismatch, "body SHA-256 does not match CAS key");
        }
    } else if (!Json::Strict::parse(body, Detail::kBodyJson)) {
        return Detail::api_error(ApiError::InvalidJson, "CAS action record must be JSON");
    }

    // Objects are written once: a blob's content is fixed by its key, a record by its first writer.
    const std::filesystem::path path = blob ? action_blob_path(key) : action_record_path(key);
    if (Detail::names_regular_file(path)) return put_answer(200, false);
    if (auto written = Platform::atomic_write_file(path, body, true, blob ? kBlobMode : kRecordMode); !written) {
        return Detail::server_failure(ApiError::StorageError, "failed storing CAS object", written.error());
    }
    append_audit_locked(actor, blob ? "cas.blob.put" : "cas.action.put", key, "ok", "stored");
    return put_answer(201, true);
}

}  // namespace Zarn::Build::Registry
