// Content-addressed store routes: cache blobs named by their SHA-256 and action records named by
// their action key, both under action-cache/ (release archives under cas/blobs are never reached here).
#include <filesystem>

#include "Registry/ApiError.hpp"
#include "Registry/BuildCache.hpp"
#include "Registry/FanOutStore.hpp"
#include "Registry/FileBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Registry/SpooledUpload.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Log/Log.hpp"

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

HttpResponse not_found() { return Detail::api_error(ApiError::NotFound, "CAS object not found"); }

// A request body as the route got it: in memory, or in the file the server spooled it to, which
// a blob upload keeps as the stored blob.
struct PutBody {
    const RegistryService::ApiRequest& api;

    [[nodiscard]] Detail::SpooledBody* file() const { return api.http.body_file.get(); }
    [[nodiscard]] std::uint64_t size() const { return file() ? file()->size() : api.http.body.size(); }
    // A spooled body was hashed as it arrived.
    [[nodiscard]] Result::Result<std::string> sha256() const {
        return file() ? file()->sha256() : Util::sha256_hex_checked(std::string_view(api.http.body));
    }
    // Stores the blob at `path` in its fan-out store: a spooled one as its file, linked in.
    [[nodiscard]] Result::Result<void> store_blob(const std::filesystem::path& path) const {
        const Detail::SpooledBody* spooled = file();
        if (!spooled) return Detail::write_in_fanout(path, api.http.body, kBlobMode);
        return Detail::place_in_fanout(path, [&] { return Detail::place_spooled_file(*spooled, path, kBlobMode); });
    }
};

// Whether the blob file at `path` holds exactly the `size` bytes that its key names.
bool blob_holds_its_key(const std::filesystem::path& path, std::string_view key, std::uint64_t size) {
    const auto body = Detail::open_file_body(path, size);
    return body && body->length == size && !Detail::verify_blob_body(*body, key);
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
    const std::filesystem::path path = blob ? action_blob_path(key) : action_record_path(key);
    // Sent from the file as the connection drains, so an unread answer holds no copy of it.
    auto body = Detail::open_file_body(path, Detail::cache_read_limit(config));
    if (!body) return not_found();
    // A blob's bytes are fixed by its key: a damaged one is absent, so that a client builds and
    // uploads it again, which repairs it.
    if (auto refused = blob ? Detail::verify_blob_body(*body, key) : std::nullopt) {
        if (refused->hash_failed) return Detail::internal_failure(refused->cause);
        Log::log(Log::Level::Warning, "Registry", "RegistryService: damaged cache blob '{}' answered as absent: {}",
                 path.native(), Result::format_chain(refused->cause));
        return not_found();
    }
    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.headers.insert_or_assign("Content-Type",
                                      blob ? "application/octet-stream" : "application/json; charset=utf-8");
    response.file_body = std::move(*body);
    return response;
}

HttpResponse RegistryService::route_cas_put_locked(const ApiRequest& api) {
    const bool blob = is_blob_store(api);
    const std::string key(api.segments[4]);
    const std::string& actor = api.caller->username;
    const PutBody body{api};
    if (!Detail::holds_privilege(api.caller, "publish")) {
        append_audit_locked(actor, "cas.put", key, "denied", "missing publish scope");
        return Detail::scope_required("publish");
    }
    std::string spooled_record;  // a record the server spooled, read back
    if (blob) {
        auto digest = body.sha256();
        if (!digest) return Detail::internal_failure(digest.error());
        if (!Util::digest_equal(*digest, key)) {
            append_audit_locked(actor, "cas.put", key, "denied", "blob digest mismatch");
            return Detail::api_error(ApiError::DigestMismatch, "body SHA-256 does not match CAS key");
        }
    } else {
        if (body.file()) {
            auto loaded = body.file()->load();
            if (!loaded)
                return Detail::server_failure(ApiError::StorageError, "failed reading CAS object", loaded.error());
            spooled_record = std::move(*loaded);
        }
        if (!Json::Strict::parse(body.file() ? spooled_record : api.http.body, Detail::kBodyJson)) {
            return Detail::api_error(ApiError::InvalidJson, "CAS action record must be JSON");
        }
    }

    // A record is written once, by its first writer. A blob's content is fixed by its key: a stored
    // one is kept while it holds those bytes, and a damaged one is replaced.
    const std::filesystem::path path = blob ? action_blob_path(key) : action_record_path(key);
    const bool stored = blob ? blob_holds_its_key(path, key, body.size()) : Detail::names_regular_file(path);
    if (stored) return put_answer(200, false);
    auto written = blob ? body.store_blob(path)
                        : Detail::write_in_fanout(path, body.file() ? spooled_record : api.http.body, kRecordMode);
    if (!written) {
        return Detail::server_failure(ApiError::StorageError, "failed storing CAS object", written.error());
    }
    append_audit_locked(actor, blob ? "cas.blob.put" : "cas.action.put", key, "ok", "stored");
    return put_answer(201, true);
}

}  // namespace Zarn::Build::Registry
