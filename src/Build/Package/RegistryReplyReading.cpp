// The pieces every registry client reply reader shares.
#include "Build/Package/RegistryReplyReading.hpp"

#include <fmt/format.h>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"

namespace Zarn::Build::Package::Detail {

using System::SystemErrorCode;

// Replies pass through here in stages: expect_status compares the HTTP status and picks an error
// code from the operation's table, parse_reply_object turns the body into a JSON object, and the
// get_ readers take members from it. The first two report failure through Result. The readers
// report nothing, so a caller can't tell an absent member from a mistyped one.
SystemErrorCode StatusCodes::of(std::uint16_t status) const noexcept {
    switch (status) {
        case 400: return bad_request;
        case 401: return unauthorized;
        case 403: return forbidden;
        case 404: return not_found;
        case 409: return conflict;
        default: return other;
    }
}

Result::Result<void> expect_status(const RawHttpReply& reply, std::uint16_t wanted, const StatusCodes& codes,
                                   std::string_view request, bool body_in_message) {
    // The match is exact: with 200 wanted, a 201 fails too and takes the code `other`.
    if (reply.status == wanted) return {};
    std::string message = fmt::format("{} failed with HTTP {}", request, reply.status);
    if (body_in_message) message.append(": ").append(reply.body);
    return Result::failure(make_registry_error(codes.of(reply.status), message));
}

Result::Result<JsonObject> parse_reply_object(std::string_view body, std::string_view invalid_json,
                                              std::string_view not_object) {
    auto root = Json::Strict::parse(body, {.max_depth = 64, .allow_float = true});
    if (!root) {
        // The parser's offset and reason stay below the client's own message.
        return Result::failure(Result::with_cause(make_registry_error(SystemErrorCode::IoError, invalid_json),
                                                  Util::json_failure(root.error())));
    }
    // Valid JSON with another root, such as `[]`, gives null here and so gets its own message.
    JsonObject* object = root->if_object();
    if (object == nullptr) return Result::failure(make_registry_error(SystemErrorCode::IoError, not_object));
    return std::move(*object);
}

bool get_bool(const JsonObject& object, std::string_view key, bool fallback) {
    const auto found = object.find(key);
    // The end test must come first, since `found` may not be dereferenced there.
    if (found == object.end() || !found->second.is_bool()) return fallback;
    return *found->second.if_bool();
}

std::int64_t get_i64(const JsonObject& object, std::string_view key, std::int64_t fallback) {
    const auto found = object.find(key);
    // Nothing is converted: the string "5" yields the fallback, not 5.
    if (found == object.end() || !found->second.is_int64()) return fallback;
    return *found->second.if_int64();
}

std::string get_str(const JsonObject& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_string()) return {};
    return *found->second.if_string();
}

std::optional<std::string> get_optional_str(const JsonObject& object, std::string_view key) {
    std::string text = get_str(object, key);
    if (text.empty()) return std::nullopt;
    return text;
}

// Returns a reference into `object`, which must therefore outlive its use; the static empty array
// keeps the fallback reference valid after the call.
const Json::Strict::Array& get_list(const JsonObject& object, std::string_view key) {
    static const Json::Strict::Array kEmpty;
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_array()) return kEmpty;
    return *found->second.if_array();
}

}  // namespace Zarn::Build::Package::Detail
