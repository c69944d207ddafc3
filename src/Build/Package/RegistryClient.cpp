// The registry client's release and binary queries.
#include "Zarn/Build/Package/RegistryClient.hpp"

#include <fmt/format.h>

#include "Build/Package/CurlRun.hpp"
#include "Build/Package/RegistryReplies.hpp"
#include "Build/Package/RegistryReplyReading.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::make_registry_error;
using System::SystemErrorCode;
using enum System::SystemErrorCode;
using Detail::get_bool;
using Detail::get_i64;
using Detail::get_list;
using Detail::get_optional_str;
using Detail::get_str;
using Detail::JsonObject;

// How one query words and classifies its failures.
struct QueryRules {
    // Maps each status that is not a success to the error code the query returns; reply_object
    // hands it to expect_status.
    Detail::StatusCodes codes;
    bool body_in_message;  // whether the failure message ends with the reply body
    // Error text for a body that does not parse, worded per endpoint so a failure shows which
    // query met it.
    std::string_view invalid_json;
    // Three of the four rule tables below rely on this default; only kBinaryRules gives its own
    // wording.
    std::string_view not_object = "registry response root must be a JSON object";
};

// A query's status table: 404 is a missing resource, 401 and 403 take `on_denied`, every other
// status but 200 (0 included) `on_other`.
constexpr Detail::StatusCodes query_codes(SystemErrorCode on_denied, SystemErrorCode on_other) {
    // With PermissionDenied and IoError as arguments, 401 and 403 become PermissionDenied, 404
    // NotFound, and 400, 409 and 500 IoError. A 404 stays NotFound whatever the arguments, so
    // callers can tell a missing resource from a refusal in all four queries.
    return {.bad_request = on_other,
            .unauthorized = on_denied,
            .forbidden = on_denied,
            .not_found = SystemErrorCode::NotFound,
            .conflict = on_other,
            .other = on_other};
}

BinaryReleaseInfo read_binary(const JsonObject& object) {
    // The getters hand back plain values, not Results, so an incomplete object cannot fail here.
    // Both callers therefore test variant_id for emptiness themselves, and each reacts
    // differently.
    return BinaryReleaseInfo{
        .variant_id = get_str(object, "variant_id"),
        .sha256 = get_str(object, "sha256"),
        .size_bytes = get_i64(object, "size_bytes"),
        .yanked = get_bool(object, "yanked"),
        .signature = get_optional_str(object, "signature"),
        .public_key = get_optional_str(object, "public_key"),
    };
}

// The root object of a 200 reply, or the query's error for any other status or an unreadable body.
Result::Result<JsonObject> reply_object(const Detail::RawHttpReply& reply, std::string_view target,
                                        const QueryRules& rules) {
    // The status is judged before the body is parsed, so an error page that is not JSON is
    // reported by its status and not as invalid JSON.
    ZARN_TRY(
        Detail::expect_status(reply, 200, rules.codes, fmt::format("registry GET {}", target), rules.body_in_message));
    return Detail::parse_reply_object(reply.body, rules.invalid_json, rules.not_object);
}

// Every status but 200 and 404 gives PermissionDenied here, so a 500 carries the same code as a
// 403. The reply body in the message is what tells them apart.
constexpr QueryRules kReleasesRules{.codes = query_codes(PermissionDenied, PermissionDenied),
                                    .body_in_message = true,
                                    .invalid_json = "invalid JSON returned by registry package endpoint"};
// Unlike the releases query, this one separates a denial from other failures: 403 is
// PermissionDenied, 500 is IoError.
constexpr QueryRules kDetailRules{.codes = query_codes(PermissionDenied, IoError),
                                  .body_in_message = true,
                                  .invalid_json = "invalid JSON returned by registry release endpoint"};
// A denial is not singled out here: 401, 403 and 500 all become IoError, and only 404 has a code
// of its own.
constexpr QueryRules kVariantsRules{.codes = query_codes(IoError, IoError),
                                    .body_in_message = false,
                                    .invalid_json = "invalid JSON returned by registry binaries endpoint"};
// Same codes as the release detail query, but the reply body stays out of the message.
constexpr QueryRules kBinaryRules{.codes = query_codes(PermissionDenied, IoError),
                                  .body_in_message = false,
                                  .invalid_json = "invalid JSON returned by registry binary endpoint",
                                  .not_object = "registry binary response must be a JSON object"};

// The trimmed URL without its trailing "/", so joined paths never start with "//" (which the
// registry would answer as a static file), and without user information, which a record handed on
// to callers and logs must not carry.
std::string url_prefix(std::string_view registry_url) {
    // Trimming comes first, so trailing blanks cannot hide a final slash from the loop below. The
    // loop removes every trailing slash, turning "host/base//" into "host/base", and its emptiness
    // test keeps back() from being called on an empty string, which is undefined.
    std::string prefix = Detail::split_url_credentials(Str::trim_ascii(registry_url)).url;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

}  // namespace

// Turns the "releases" array into records in the order of the reply. An element that is not an
// object, or whose version does not parse, is passed over, so one bad entry does not cost the
// caller the rest of the list.
Result::Result<std::vector<ReleaseRecord>> Detail::read_package_releases(const RawHttpReply& reply,
                                                                         std::string_view registry_url,
                                                                         std::string_view name) {
    // The target is rebuilt from the name only to word a failure; it matches the one
    // fetch_package_releases sent, as both come from package_target.
    const JsonObject root = ZARN_TRY(reply_object(reply, Detail::package_target(name), kReleasesRules));
    std::vector<ReleaseRecord> releases;
    for (const Json::Strict::Value& element : get_list(root, "releases")) {
        const JsonObject* release = element.if_object();
        if (release == nullptr) continue;
        // The text is kept beside the parsed version because the download URL below must use the
        // registry's own spelling of it.
        const std::string version_text = get_str(*release, "version");
        auto version = Semver::parse_version(version_text, false);
        if (!version) continue;
        // The download URL is the cleaned prefix, the release target and "/download", the same
        // path that download_release_archive requests. The listing supplies no extra entries or
        // binaries, so those two fields start out empty.
        releases.push_back(ReleaseRecord{
            .registry_url = std::string(registry_url),
            .name = std::string(name),
            .version = std::move(*version),
            .yanked = get_bool(*release, "yanked"),
            .sha256 = get_str(*release, "sha256"),
            .download_url =
                fmt::format("{}{}/download", url_prefix(registry_url), Detail::release_target(name, version_text)),
            .extra_entries = {},
            .binaries = {},
            .signature = get_optional_str(*release, "signature"),
            .public_key = get_optional_str(*release, "public_key"),
        });
    }
    // May be empty on success, for instance when every element was passed over; callers cannot
    // take an empty list for a failed query.
    return releases;
}

// Here `target` only names the request in a failure message. The name and version in the result
// come from the reply and are not compared with what was asked for.
Result::Result<ReleaseDetail> Detail::read_release_detail(const RawHttpReply& reply, std::string_view target) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kDetailRules));
    // binary_count is the raw length of the array: with three entries, one of them yanked, it is
    // 3, while read_binary_variants without yanked ones returns 2.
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

// Keeps the reply's order and leaves out what a caller could not use: elements that are not
// objects, variants without an id and, unless asked for, yanked ones.
Result::Result<std::vector<BinaryReleaseInfo>> Detail::read_binary_variants(const RawHttpReply& reply,
                                                                            std::string_view target,
                                                                            bool include_yanked) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kVariantsRules));
    std::vector<BinaryReleaseInfo> variants;
    for (const Json::Strict::Value& element : get_list(root, "binaries")) {
        const JsonObject* object = element.if_object();
        if (object == nullptr) continue;
        BinaryReleaseInfo info = read_binary(*object);
        // The id test comes first and holds even with include_yanked set, because a variant
        // without an id cannot be requested by fetch_binary_detail.
        if (info.variant_id.empty() || (info.yanked && !include_yanked)) continue;
        variants.push_back(std::move(info));
    }
    return variants;
}

Result::Result<BinaryReleaseInfo> Detail::read_binary_detail(const RawHttpReply& reply, std::string_view target) {
    const JsonObject root = ZARN_TRY(reply_object(reply, target, kBinaryRules));
    BinaryReleaseInfo info = read_binary(root);
    // A list can drop a nameless entry, but this query asked for one variant, so there is nothing
    // else to return and the reply is an error.
    if (info.variant_id.empty()) {
        return Result::failure(
            make_registry_error(SystemErrorCode::IoError, "registry binary response is missing variant_id"));
    }
    return info;
}

// A failure to send returns at once; a reply with any status goes on to the reader, which decides
// what it means. The other fetch functions here split the work the same way.
Result::Result<std::vector<ReleaseRecord>> fetch_package_releases(std::string_view registry_url, std::string_view name,
                                                                  const RegistryAuth& auth) {
    const Detail::RawHttpReply reply =
        ZARN_TRY(Detail::send_bodyless(registry_url, "GET", Detail::package_target(name), auth));
    return Detail::read_package_releases(reply, registry_url, name);
}

Result::Result<ReleaseDetail> fetch_release_detail(std::string_view registry_url, std::string_view name,
                                                   std::string_view version, const RegistryAuth& auth) {
    // Built once and used for both the request and the reader, so an error message names exactly
    // the path that was asked for.
    const std::string target = Detail::release_target(name, version);
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", target, auth));
    return Detail::read_release_detail(reply, target);
}

Result::Result<std::vector<BinaryReleaseInfo>> fetch_binary_variants(std::string_view registry_url,
                                                                     std::string_view name, std::string_view version,
                                                                     const RegistryAuth& auth, bool include_yanked) {
    const std::string target = Detail::release_target(name, version) + "/binaries";
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", target, auth));
    // Yanked variants are filtered here, after the reply; the request is the same whatever
    // include_yanked says.
    return Detail::read_binary_variants(reply, target, include_yanked);
}

Result::Result<BinaryReleaseInfo> fetch_binary_detail(std::string_view registry_url, std::string_view name,
                                                      std::string_view version, std::string_view variant_id,
                                                      const RegistryAuth& auth) {
    // The id is encoded before it is joined, as publish_binary_variant does, so lookup and upload
    // reach a variant by the same path.
    const std::string target =
        Detail::release_target(name, version) + "/binaries/" + Detail::encode_segment(variant_id);
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", target, auth));
    return Detail::read_binary_detail(reply, target);
}

}  // namespace Zarn::Build::Package
