// The registry client's token, owner and yank operations.
#include "Zarn/Build/Package/RegistryManagement.hpp"

#include <fmt/format.h>

#include "Build/Package/RegistryReplies.hpp"
#include "Build/Package/RegistryReplyReading.hpp"
#include "Build/Package/RegistryRequestBodies.hpp"
#include "Build/Package/RegistryTransport.hpp"

namespace Zarn::Build::Package {
namespace {

using Detail::JsonObject;
using Detail::make_registry_error;
using Detail::StatusCodes;
using enum System::SystemErrorCode;

// Requested as it stands for the token list, and extended with an encoded id by token_target for a
// revocation.
constexpr std::string_view kTokensTarget = "/api/v1/tokens";
constexpr std::string_view kRootNotObject = "registry response root must be a JSON object";

// 404 is the named resource missing, 401 and 403 a refusal, anything else a broken exchange; the
// token list names no resource, so its 404 is a broken exchange too.
using Detail::kResourceStatuses;
// A reference, not a copy, so the token list follows any change made to the shared refusal table.
constexpr const StatusCodes& kTokenListStatuses = Detail::kRefusalStatuses;

std::string owners_target(std::string_view name) { return Detail::package_target(name) + "/owners"; }

// One path serves both directions: whether the release is yanked or restored is told by the
// request body, not the URL.
std::string yank_target(std::string_view name, std::string_view version) {
    return Detail::release_target(name, version) + "/yank";
}

// The id is encoded so that it is joined as a single path segment and cannot change the rest of
// the target.
std::string token_target(std::string_view token_id) {
    return std::string(kTokensTarget) + "/" + Detail::encode_segment(token_id);
}

TokenInfo read_token(const JsonObject& object) {
    // Scopes start empty because they need a check of each element, done in the loop below.
    TokenInfo token{.token_id = Detail::get_str(object, "token_id"),
                    .username = Detail::get_str(object, "username"),
                    .label = Detail::get_str(object, "label"),
                    .scopes = {},
                    .revoked = Detail::get_bool(object, "revoked")};
    // Elements that are not strings are left out: ["read", 7, "write"] yields "read" and "write".
    for (const Json::Strict::Value& scope : Detail::get_list(object, "scopes")) {
        if (const std::string* text = scope.if_string()) token.scopes.push_back(*text);
    }
    return token;
}

// The array `key` of `root`: empty when absent, IoError `not_array` when it is something else.
Result::Result<const Json::Strict::Array*> member_array(const JsonObject& root, std::string_view key,
                                                        std::string_view not_array) {
    // Static because its address is returned: a local array would be gone when the caller reads
    // it. Otherwise the pointer leads into `root`, so the caller must keep `root` alive for as
    // long as it uses the result.
    static const Json::Strict::Array kEmpty;
    const auto found = root.find(key);
    if (found == root.end()) return &kEmpty;
    // A member of the wrong type is an error rather than an empty list, so a malformed reply is
    // not mistaken for one with no entries.
    if (!found->second.is_array()) return Result::failure(make_registry_error(IoError, not_array));
    return found->second.if_array();
}

}  // namespace

// Checks the status, then the root, then the "tokens" member, and stops at the first that fails. A
// reply without "tokens" is a success with an empty list.
Result::Result<std::vector<TokenInfo>> Detail::read_tokens(const RawHttpReply& reply) {
    ZARN_TRY(expect_status(reply, 200, kTokenListStatuses, fmt::format("registry GET {}", kTokensTarget), false));
    const JsonObject root =
        ZARN_TRY(parse_reply_object(reply.body, "invalid JSON returned by registry tokens endpoint", kRootNotObject));
    const Json::Strict::Array* elements =
        ZARN_TRY(member_array(root, "tokens", "registry tokens field must be a JSON array"));
    std::vector<TokenInfo> tokens;
    for (const Json::Strict::Value& element : *elements) {
        // Elements that are not objects are skipped; a token object with missing fields is still
        // listed.
        if (const JsonObject* object = element.if_object()) tokens.push_back(read_token(*object));
    }
    return tokens;
}

// The status alone decides; the body is not read. Only 200 counts as success, so a 204 would be
// reported as a failure.
Result::Result<void> Detail::read_token_revocation(const RawHttpReply& reply, std::string_view target) {
    return expect_status(reply, 200, kResourceStatuses, fmt::format("registry DELETE {}", target), false);
}

Result::Result<std::vector<std::string>> Detail::read_package_owners(const RawHttpReply& reply,
                                                                     std::string_view target) {
    // The last argument puts the reply body into the failure message, which the token operations
    // leave out.
    ZARN_TRY(expect_status(reply, 200, kResourceStatuses, fmt::format("registry GET {}", target), true));
    const JsonObject root =
        ZARN_TRY(parse_reply_object(reply.body, "invalid JSON returned by registry owners endpoint", kRootNotObject));
    // A registry whose document lost a package's owners answers an empty list and says so: taken as a
    // list, it would read as a package that every publisher may manage.
    if (const auto unknown = root.find("owners_unknown");
        unknown != root.end() && unknown->second.is_bool() && *unknown->second.if_bool()) {
        // This comes before the list is read, since the list would look valid. Only a boolean true
        // leads here: an absent flag, false, or a value of another type goes on to "owners".
        return Result::failure(make_registry_error(
            IoError, fmt::format("registry GET {}: the package's owners are unknown (lost to a damaged registry "
                                 "document): only an administrator may manage it until one names an owner",
                                 target)));
    }
    // `elements` points into `root` when the member is present, so `root` has to stay in scope
    // until the loop ends.
    const Json::Strict::Array* elements =
        ZARN_TRY(member_array(root, "owners", "registry owners field must be a JSON array"));
    std::vector<std::string> owners;
    // An upper bound, as the loop may drop entries.
    owners.reserve(elements->size());
    for (const Json::Strict::Value& element : *elements) {
        const std::string* owner = element.if_string();
        // Empty names are dropped along with values that are not strings, so every owner returned
        // is a non-empty string.
        if (owner != nullptr && !owner->empty()) owners.push_back(*owner);
    }
    return owners;
}

// Returns the state the registry reports. A missing or non-boolean "yanked" is an error instead of
// a default, because a guessed false would tell the caller that the release is available.
Result::Result<bool> Detail::read_yank_state(const RawHttpReply& reply, std::string_view target) {
    ZARN_TRY(expect_status(reply, 200, kResourceStatuses, fmt::format("registry POST {}", target), true));
    const JsonObject root = ZARN_TRY(parse_reply_object(reply.body, "invalid JSON returned by registry yank endpoint",
                                                        "registry yank response must be a JSON object"));
    const auto yanked = root.find("yanked");
    if (yanked == root.end()) {
        return Result::failure(make_registry_error(IoError, "registry yank response is missing 'yanked'"));
    }
    // Must precede the return below, which dereferences if_bool() without a check of its own.
    if (!yanked->second.is_bool()) {
        return Result::failure(make_registry_error(IoError, "registry yank 'yanked' must be a boolean"));
    }
    return *yanked->second.if_bool();
}

// Sending and reading are separate steps, so read_tokens can work on a reply without a connection;
// the other operations below follow the same pattern.
Result::Result<std::vector<TokenInfo>> fetch_tokens(std::string_view registry_url, const RegistryAuth& auth) {
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", kTokensTarget, auth));
    return Detail::read_tokens(reply);
}

// Success carries no value; the target is kept so that a refusal can name the token's path.
Result::Result<void> revoke_token(std::string_view registry_url, std::string_view token_id, const RegistryAuth& auth) {
    const std::string target = token_target(token_id);
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "DELETE", target, auth));
    return Detail::read_token_revocation(reply, target);
}

Result::Result<std::vector<std::string>> fetch_package_owners(std::string_view registry_url, std::string_view name,
                                                              const RegistryAuth& auth) {
    const std::string target = owners_target(name);
    const Detail::RawHttpReply reply = ZARN_TRY(Detail::send_bodyless(registry_url, "GET", target, auth));
    return Detail::read_package_owners(reply, target);
}

Result::Result<bool> set_release_yanked(std::string_view registry_url, std::string_view name, std::string_view version,
                                        bool yanked, const RegistryAuth& auth) {
    // The URL is parsed here because this request has a body and goes through send_http_request,
    // which takes a parsed URL; an unreadable one fails before anything is sent.
    const Detail::ParsedHttpUrl url = ZARN_TRY(Detail::parse_registry_url(registry_url));
    const std::string target = yank_target(name, version);
    const Detail::RawHttpReply reply = ZARN_TRY(
        Detail::send_http_request(url, "POST", target, Detail::bearer_headers(auth), Detail::yank_body(yanked)));
    // The result is the state in the reply, which is not compared with `yanked`; a caller that
    // depends on the change has to compare them.
    return Detail::read_yank_state(reply, target);
}

}  // namespace Zarn::Build::Package
