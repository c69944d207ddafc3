// Strict Semantic Versioning 2.0.0 versions and their parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zarn::Semver {

// A parsed version; `prerelease` and `build` hold their dot-separated identifiers as written,
// without the leading '-' or '+', and are empty when absent.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string prerelease;
    std::string build;

    friend bool operator==(const Version&, const Version&) = default;
};

// Exactly the SemVer 2.0.0 grammar with core numbers of at most 4294967295; with
// `allow_v_prefix`, one leading 'v' or 'V' is dropped first. Nothing on any malformed text,
// surrounding whitespace included; callers word their own messages.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text, bool allow_v_prefix);

namespace Detail {

// The name the parser was published under first; callers outside this library still use it.
using Semver::parse_version;

// One core number: decimal digits without a leading zero (except "0" itself) up to 4294967295.
[[nodiscard]] bool parse_component(std::string_view text, std::uint32_t& out) noexcept;

}  // namespace Detail
}  // namespace Zarn::Semver
