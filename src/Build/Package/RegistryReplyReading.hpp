// The pieces every registry client reply reader shares: a status-to-code table, the status check, the
// strict parse of a JSON object body and the tolerant field readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package::Detail {

using JsonObject = Json::Strict::Object;

// The error code of each failed status of one operation; a status without a field of its own
// (0 and 5xx included) takes `other`.
struct StatusCodes {
    System::SystemErrorCode bad_request;   // 400
    System::SystemErrorCode unauthorized;  // 401
    System::SystemErrorCode forbidden;     // 403
    System::SystemErrorCode not_found;     // 404
    System::SystemErrorCode conflict;      // 409
    System::SystemErrorCode other;

    [[nodiscard]] System::SystemErrorCode of(std::uint16_t status) const noexcept;
};

// 401 and 403 a refusal, every other failed status a broken exchange.
inline constexpr StatusCodes kRefusalStatuses{.bad_request = System::SystemErrorCode::IoError,
                                              .unauthorized = System::SystemErrorCode::PermissionDenied,
                                              .forbidden = System::SystemErrorCode::PermissionDenied,
                                              .not_found = System::SystemErrorCode::IoError,
                                              .conflict = System::SystemErrorCode::IoError,
                                              .other = System::SystemErrorCode::IoError};
// The same with 404 a missing named resource.
inline constexpr StatusCodes kResourceStatuses{.bad_request = System::SystemErrorCode::IoError,
                                               .unauthorized = System::SystemErrorCode::PermissionDenied,
                                               .forbidden = System::SystemErrorCode::PermissionDenied,
                                               .not_found = System::SystemErrorCode::NotFound,
                                               .conflict = System::SystemErrorCode::IoError,
                                               .other = System::SystemErrorCode::IoError};

// Fails unless the reply has status `wanted`: the code is `codes.of(status)`, the message
// "<request> failed with HTTP <status>", followed by ": <body>" when `body_in_message`.
[[nodiscard]] Result::Result<void> expect_status(const RawHttpReply& reply, std::uint16_t wanted,
                                                 const StatusCodes& codes, std::string_view request,
                                                 bool body_in_message);

// The root object of a reply body: parsed strictly (depth 64, fractions allowed); IoError
// `invalid_json` when it is no JSON, IoError `not_object` when the root is something else.
[[nodiscard]] Result::Result<JsonObject> parse_reply_object(std::string_view body, std::string_view invalid_json,
                                                            std::string_view not_object);

// Tolerant readers: an absent member or one of another JSON type reads as the fallback, "" or an
// empty list.
[[nodiscard]] bool get_bool(const JsonObject& object, std::string_view key, bool fallback = false);
[[nodiscard]] std::int64_t get_i64(const JsonObject& object, std::string_view key, std::int64_t fallback = 0);
[[nodiscard]] std::string get_str(const JsonObject& object, std::string_view key);
// The text of `key` when it is a non-empty string.
[[nodiscard]] std::optional<std::string> get_optional_str(const JsonObject& object, std::string_view key);
[[nodiscard]] const Json::Strict::Array& get_list(const JsonObject& object, std::string_view key);

}  // namespace Zarn::Build::Package::Detail
