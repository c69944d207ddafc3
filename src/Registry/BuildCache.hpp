// Shared pieces of the build-cache routes: key forms, read bounds and request-body members.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Json/Strict.hpp"

namespace Zarn::Build::Registry::Detail {

// Action keys, cache-blob keys and release digests: exactly 64 characters of 0-9 and a-f.
[[nodiscard]] inline bool is_sha256_hex(std::string_view key) noexcept {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether `path` names a regular file, symbolic links followed; any failure counts as no.
[[nodiscard]] inline bool names_regular_file(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// What a cache read accepts: at least 16 MiB, and never less than an upload may hold, so that every
// stored object can be read back.
[[nodiscard]] inline std::uint64_t cache_read_limit(const RegistryConfig& config) noexcept {
    return std::max<std::uint64_t>(16777216, config.max_body_bytes);
}

// The parser settings of every build-cache body.
inline constexpr Json::Strict::ParseOptions kCacheJson{.max_depth = 64, .allow_float = true};

// The body as a JSON object, or nothing when it is not JSON or not an object.
[[nodiscard]] inline std::optional<Json::Strict::Value> parse_json_object(std::string_view body) {
    auto parsed = Json::Strict::parse(body, kCacheJson);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A member's text; a missing member, or one that is not a string, reads as "".
[[nodiscard]] inline std::string json_member_text(const Json::Strict::Value& object, std::string_view key) {
    const Json::Strict::Value* member = object.find(key);
    const std::string* text = member ? member->if_string() : nullptr;
    return text ? *text : std::string();
}

}  // namespace Zarn::Build::Registry::Detail
