// The registry client's release and binary queries.
#include "Zarn/Build/Package/RegistryClient.hpp"

#include <fmt/format.h>

#include "Build/Package/CurlRun.hpp"
#include "Build/Package/RegistryReplies.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::make_registry_error;
using System::SystemErrorCode;
using JsonObject = Json::Strict::Object;

// How one query words and classifies its failures.
struct QueryRules {
    SystemErrorCode on_denied;   // 401 and 403
    SystemErrorCode on_other;    // every other status but 200 and 404, 0 included
    bool body_in_message;        // whether the failure message ends with the reply body
    std::string_view invalid_json;
    std::string_view not_object = "registry response root must be a JSON object";
};

bool get_bool(const JsonObject& object, std::string_view key, bool fallback = false) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_bool()) return fallback;
    return *found->second.if_bool();
}

std::int64_t get_i64(const JsonObject& object, std::string_view key, std::int64_t fallback = 0) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_int64()) return fallback;
    return *found->second.if_int64();
}

std::string get_str(const JsonObject& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_string()) return {};
    return *found->second.if_string();
}

// The text of `key` when it is a non-empty string.
std::optional<std::string> get_optional_str(const JsonObject& object, std::string_view key) {
    std::string text = get_str(object, key);
    if (text.empty()) return std::nullopt;
    return text;
}

// The elements of the list `key`; empty when it is absent or not a list.
const Json::Strict::Array& get_list(const JsonObject& object, std::string_view key) {
    static const Json::Strict::Array kEmpty;
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_array()) return kEmpty;
    return *found->second.if_array();
}

BinaryReleaseInfo read_binary(const JsonObject& object) {
    return BinaryReleaseInfo{
        .variant_id = get_str(object, "variant_id"),
        .sha256 = get_str(object, "sha256"),
        .size_bytes = get_i64(object, "size_bytes"),
        .yanked = get_bool(object, "yanked"),
        .signature = get_optional_str(object, "signature"),
        .public_key = get_optional_str(object, "public_key"),
    };
}

std::string package_target_of(std::string_view name) { return "/api/v1/packages/" + Detail::encode_segment(name); }

std::string release_target_of(std::string_view name, std::string_view version) {
    return package_target_of(name) + "/" + Detail::encode_segment(version);
}

// The root object of a 200 reply, or the query's error for any other status or an unreadable body.
Result::Result<JsonObject> reply_object(const Detail::RawHttpReply& reply, std::string_view target,
                                        const QueryRules& rules) {
    if (reply.status != 200) {
        const SystemErrorCode code = reply.status == 404                           ? SystemErrorCode::NotFound
                                     : reply.status == 401 || reply.status == 403 ? rules.on_denied
                                                                                  : rules.on_other;
        std::string message = fmt::format("registry GET {} failed with HTTP {}", target, reply.status);
        if (rules.body_in_message) message += ": " + reply.body;
        return Result::failure(make_registry_error(code, message));
    }
    auto root = Json::Strict::parse(reply.body, {.max_depth = 64, .allow_float = true});
    if (!root) {
        return Result::failure(Result::with_cause(make_registry_error(SystemErrorCode::IoError, rules.invalid_json),
                                                  Util::json_failure(root.error())));
    }
    JsonObject* object = root->if_object();
    if (object == nullptr) return Result::failure(make_registry_error(SystemErrorCode::IoError, rules.not_object));
    return std::move(*object);
}

// One GET of `target` below the registry URL; URL and transport errors come back unchanged.
Result::Result<Detail::RawHttpReply> send_get(std::string_view registry_url, std::string_view target,
                                              const RegistryAuth& auth) {
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(registry_url));
    return Detail::send_http_request(url, "GET", target, Detail::authorization_headers(auth), "");
}

constexpr QueryRules kReleasesRules{.on_denied = SystemErrorCode::PermissionDenied,
                                    .on_other = SystemErrorCode::PermissionDenied,
                                    .body_in_message = true,
                                    .invalid_json = "invalid JSON returned by registry package endpoint"};
constexpr QueryRules kDetailRules{.on_denied = SystemErrorCode::PermissionDenied,
                                  .on_other = SystemErrorCode::IoError,
                                  .body_in_message = true,
                                  .invalid_json = "invalid JSON returned by registry release endpoint"};
constexpr QueryRules kVariantsRules{.on_denied = SystemErrorCode::IoError,
                                    .on_other = SystemErrorCode::IoError,
                                    .body_in_message = false,
                                    .invalid_json = "invalid JSON returned by registry binaries endpoint"};
constexpr QueryRules kBinaryRules{.on_denied = SystemErrorCode::PermissionDenied,
                                  .on_other = SystemErrorCode::IoError,
                                  .body_in_message = false,
                                  .invalid_json = "invalid JSON returned by registry binary endpoint",
                                  .not_object = "registry binary response must be a JSON object"};

// The trimmed URL without its trailing "/", so joined paths never start with "//" (which the
// registry would answer as a static file), and without user information, which a record handed on
// to callers and logs must not carry.
std::string url_prefix(std::string_view registry_url) {
    std::string prefix = Detail::split_url_credentials(Str::trim_ascii(registry_url)).url;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

}  // namespace

Result::Result<std::vector<ReleaseRecord>> Detail::read_package_releases(const RawHttpReply& reply,
                                                                         std::string_view registry_url,
                                                                         std::string_view name) {
    const JsonObject root = ZARN_TRY(reply_object(reply, package_target_of(name), kReleasesRules));
    std::vector<ReleaseRecord> releases;
    for (const Json::Strict::Value& element : get_list(root, "releases")) {
        const JsonObject* release = element.if_object();
        if (release == nullptr) continue;
        const std::string version_text = get_str(*release, "version");
        auto version = Semver::Detail::parse_version(version_text, false);
        if (!version) continue;
        releases.push_back(ReleaseRecord{
            .registry_url = std::string(registry_url),
            .name = std::string(name),
            .version = std::move(*version),
            .yanked = get_bool(*release, "yanked"),
            .sha256 = get_str(*release, "sha256"),
            .download_url =
                fmt::format("{}{}/download", url_prefix(registry_url), release_target_of(name, version_text)),
            .extra_entries = {},
            .binaries = {},
            .signature = get_optional_str(*release, "signature"),
            .public_key = get_optional_str(*release, "public_key"),
        });
    }
    return releases;
}

Result::Result<ReleaseDetail> Detail::read_release_detail(const RawHttpReply& reply, std::string_view target) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kDetailRules));
    return ReleaseDetail{
        .name = get_str(root, "name"),
        .version = get_str(root, "version"),
        .sha256 = get_str(root, "sha256"),
        .size_bytes = get_i64(root, "size_bytes"),
        .yanked = get_bool(root, "yanked"),
        .signature = get_optional_str(root, "signature"),
        .public_key = get_optional_str(root, "public_key"),
        .binary_count = get_list(root, "binaries").size(),
    };
}

Result::Result<std::vector<BinaryReleaseInfo>> Detail::read_binary_variants(const RawHttpReply& reply,
                                                                            std::string_view target,
                                                                            bool include_yanked) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kVariantsRules));
    std::vector<BinaryReleaseInfo> variants;
    for (const Json::Strict::Value& element : get_list(root, "binaries")) {
        const JsonObject* object = element.if_object();
        if (object == nullptr) continue;
        BinaryReleaseInfo info = read_binary(*object);
        if (info.variant_id.empty() || (info.yanked && !include_yanked)) continue;
        variants.push_back(std::move(info));
    }
    return variants;
}

Result::Result<BinaryReleaseInfo> Detail::read_binary_detail(const RawHttpReply& reply, std::string_view target) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kBinaryRules));
    BinaryReleaseInfo info = read_binary(root);
    if (info.variant_id.empty()) {
        return Result::failure(
            make_registry_error(SystemErrorCode::IoError, "registry binary response is missing variant_id"));
    }
    return info;
}

Result::Result<std::vector<ReleaseRecord>> fetch_package_releases(std::string_view registry_url, std::string_view name,
                                                                  const RegistryAuth& auth) {
    const Detail::RawHttpReply reply = ZARN_TRY(send_get(registry_url, package_target_of(name), auth));
    return Detail::read_package_releases(reply, registry_url, name);
}

Result::Result<ReleaseDetail> fetch_release_detail(std::string_view registry_url, std::string_view name,
                                                   std::string_view version, const RegistryAuth& auth) {
    const std::string target = release_target_of(name, version);
    const Detail::RawHttpReply reply = ZARN_TRY(send_get(registry_url, target, auth));
    return Detail::read_release_detail(reply, target);
}

Result::Result<std::vector<BinaryReleaseInfo>> fetch_binary_variants(std::string_view registry_url,
                                                                     std::string_view name, std::string_view version,
                                                                     const RegistryAuth& auth, bool include_yanked) {
    const std::string target = release_target_of(name, version) + "/binaries";
    const Detail::RawHttpReply reply = ZARN_TRY(send_get(registry_url, target, auth));
    return Detail::read_binary_variants(reply, target, include_yanked);
}

Result::Result<BinaryReleaseInfo> fetch_binary_detail(std::string_view registry_url, std::string_view name,
                                                      std::string_view version, std::string_view variant_id,
                                                      const RegistryAuth& auth) {
    const std::string target = release_target_of(name, version) + "/binaries/" + Detail::encode_segment(variant_id);
    const Detail::RawHttpReply reply = ZARN_TRY(send_get(registry_url, target, auth));
    return Detail::read_binary_detail(reply, target);
}

}  // namespace Zarn::Build::Package
