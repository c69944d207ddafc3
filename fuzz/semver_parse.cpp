// Checks parse_version against the reference Semantic Versioning 2.0.0 regular expression plus
// the 32-bit limit of the core numbers. The first input byte chooses the leading-"v" switch.
#include "Zarn/Semver/Version.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

// The regular expression published with SemVer 2.0.0 (anchored by regex_match).
const std::regex kSemVer(
    R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
    R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
    R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");

// std::regex recurses per input byte; longer texts add nothing but stack depth.
constexpr std::size_t kMaxTextBytes = 256;

[[noreturn]] void die(const char* what, const std::string& text) {
    std::fprintf(stderr, "semver_parse: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

bool fits_uint32(const std::string& digits) {
    return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxTextBytes + 1) {
        return 0;
    }
    const bool allow_v_prefix = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string bare = text;
    if (allow_v_prefix && !bare.empty() && (bare.front() == 'v' || bare.front() == 'V')) {
        bare.erase(0, 1);
    }
    std::smatch match;
    const bool expected = std::regex_match(bare, match, kSemVer) && fits_uint32(match[1].str()) &&
                          fits_uint32(match[2].str()) && fits_uint32(match[3].str());
    const auto version = Zarn::Semver::parse_version(text, allow_v_prefix);
    if (version.has_value() != expected) {
        die(expected ? "rejected a valid version" : "accepted an invalid version", text);
    }
    if (version &&
        (std::to_string(version->major) != match[1].str() || std::to_string(version->minor) != match[2].str() ||
         std::to_string(version->patch) != match[3].str() || version->prerelease != match[4].str() ||
         version->build != match[5].str())) {
        die("parts differ from the reference", text);
    }
    return 0;
}
