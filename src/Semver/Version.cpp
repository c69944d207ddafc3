// The strict semantic-version parser and its core-number rule.
#include "Zarn/Semver/Version.hpp"

#include <limits>

#include "Zarn/Str/Str.hpp"

namespace Zarn::Semver {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_identifier_byte(char c) noexcept {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An empty identifier is refused, which is how "1.0.0-" and "a..b" fail. With `numeric_rule`, "01"
// is refused while "0" passes on its length and "01a" passes because one letter makes it
// non-numeric.
bool is_valid_identifier(std::string_view identifier, bool numeric_rule) noexcept {
    if (identifier.empty()) {
        return false;
    }
    bool all_digits = true;
    for (const char c : identifier) {
        if (!is_identifier_byte(c)) {
            return false;
        }
        all_digits = all_digits && is_digit(c);
    }
    // Pre-release numbers are compared numerically, so "01" would be ambiguous.
    return !(numeric_rule && all_digits && identifier.size() > 1 && identifier.front() == '0');
}

// A non-empty dot-separated list of identifiers; `numeric_rule` forbids leading zeros in numeric ones.
bool is_valid_identifier_list(std::string_view text, bool numeric_rule) noexcept {
    if (text.empty()) {
        return false;
    }
    for (;;) {
        // When no dot is left, `find` gives npos and `substr(0, npos)` takes the whole rest as the
        // last identifier. A trailing dot, as in "a.", leaves an empty rest that the next round
        // refuses.
        const std::size_t dot = text.find('.');
        if (!is_valid_identifier(text.substr(0, dot), numeric_rule)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

namespace Detail {

// `out` is written only on success. Empty text and non-digits fail inside `parse_unsigned`, and so
// does anything past 32 bits: 4294967295 is accepted, 4294967296 is not.
bool parse_component(std::string_view text, std::uint32_t& out) noexcept {
    // A leading zero would give one version two texts ("01" and "1"), so the grammar refuses it.
    if (text.size() > 1 && text.front() == '0') {
        return false;
    }
    const auto value = Str::parse_unsigned(text, {.max = std::numeric_limits<std::uint32_t>::max()});
    if (!value) {
        return false;
    }
    out = static_cast<std::uint32_t>(*value);
    return true;
}

}  // namespace Detail

// Peels the text from the outside in: prefix, build, pre-release, then the three core numbers.
// "v1.2.3-rc.1+b5" with the prefix allowed gives build "b5", pre-release "rc.1" and core "1.2.3".
// Any failure returns nullopt, so a half-filled version never gets out.
std::optional<Version> parse_version(std::string_view text, bool allow_v_prefix) {
    if (allow_v_prefix) {
        if (text.empty()) {
            return std::nullopt;
        }
        // One letter at most is dropped; in "vv1.2.3" the second one stays in the major number and
        // fails there as a non-digit.
        if (text.front() == 'v' || text.front() == 'V') {
            text.remove_prefix(1);
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    Version version;
    // Build metadata is split off first, so hyphens inside it never look like a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        // Build identifiers may have leading zeros, so "1.0.0+001" is accepted where "1.0.0-001"
        // is not.
        if (build.find('+') != std::string_view::npos || !is_valid_identifier_list(build, false)) {
            return std::nullopt;
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
        if (text.empty()) {
            return std::nullopt;
        }
    }
    // The first hyphen ends the core; later ones belong to the pre-release, so "1.0.0-a-b" gives
    // "a-b".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        const std::string_view prerelease = text.substr(dash + 1);
        if (!is_valid_identifier_list(prerelease, true)) {
            return std::nullopt;
        }
        version.prerelease = std::string(prerelease);
        text = text.substr(0, dash);
        if (text.empty()) {
            return std::nullopt;
        }
    }
    const std::size_t first_dot = text.find('.');
    if (first_dot == std::string_view::npos || first_dot + 1 == text.size()) {
        return std::nullopt;
    }
    const std::size_t second_dot = text.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || text.find('.', second_dot + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    // For "1.20.3" the dots are at 1 and 4, so the minor number has 4 - 1 - 1 = 2 characters,
    // "20". An empty part, as in ".1.2" or "1.2.", is refused by `parse_component`.
    if (!Detail::parse_component(text.substr(0, first_dot), version.major) ||
        !Detail::parse_component(text.substr(first_dot + 1, second_dot - first_dot - 1), version.minor) ||
        !Detail::parse_component(text.substr(second_dot + 1), version.patch)) {
        return std::nullopt;
    }
    return version;
}

}  // namespace Zarn::Semver
