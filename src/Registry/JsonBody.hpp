// Reading request bodies and keys: the JSON object of a body, its text members, SHA-256 keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Json/Strict.hpp"

namespace Zarn::Build::Registry::Detail {

// The parser settings of every request body and of the metadata document.
inline constexpr Json::Strict::ParseOptions kBodyJson{.max_depth = 64, .allow_float = true};

// 64 lowercase hex digits: the form of every blob digest and action key.
[[nodiscard]] inline bool is_sha256_hex(std::string_view key) noexcept {
    return Encoding::Hex::all_lowercase_digits(key, 64);
}

// The body as a JSON object, or nothing when it is not JSON or not an object.
[[nodiscard]] inline std::optional<Json::Strict::Value> parse_json_object(std::string_view body) {
    auto parsed = Json::Strict::parse(body, kBodyJson);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A member's text; a missing member, or one that is not a string, reads as "".
[[nodiscard]] inline std::string json_member_text(const Json::Strict::Value& object, std::string_view key) {
    const Json::Strict::Value* member = object.find(key);
    const std::string* text = member ? member->if_string() : nullptr;
    return text ? *text : std::string();
}

// The state a yank route is asked for: the body's boolean "yanked"; an empty body, a body that is
// not a JSON object or a missing or non-boolean member all ask to yank.
[[nodiscard]] inline bool requested_yank(std::string_view body) {
    const auto object = parse_json_object(body);
    const Json::Strict::Value* member = object ? object->find("yanked") : nullptr;
    const bool* flag = member ? member->if_bool() : nullptr;
    return flag ? *flag : true;
}

}  // namespace Zarn::Build::Registry::Detail
