// Canonical names and parsers of the build model's enumerations.
#include "Zarn/Build/Model/Enumerations.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zarn::Build {

namespace {

// Turns the build model's enumerators into text and text back into enumerators, using constant
// tables. The name functions go through name_in, which uses the enumerator's number as an index;
// the parse functions go through parse_in, which scans a list of spellings for an exact match.
// Enumerations without aliases derive their spellings from the name table, while the others list
// them by hand. Both directions throw std::invalid_argument for a value they do not know, and
// callers elsewhere in the model use that throw as a range check.
template <typename Enum, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, Enum value, const char* unknown) {
    // A negative number wraps to a large index and is refused like any other out-of-range value.
    const auto index = static_cast<std::uint32_t>(std::to_underlying(value));
    // The bound is the table's length: with the seven target kinds, index 6 gives "test" and index
    // 7 throws.
    if (index >= N) throw std::invalid_argument(unknown);
    return names[index];
}

// One accepted text and the enumerator it stands for. Several entries may share a value, which is
// how aliases are expressed.
template <typename Enum>
struct Spelling {
    std::string_view text;
    Enum value;
};

// The comparison is exact, with no trimming or case folding, so "GCC" is not "gcc". The refused
// text is placed between prefix and suffix, which is why the prefixes end in an opening quote and
// the default suffix closes it.
template <typename Enum, std::size_t N>
Enum parse_in(const std::array<Spelling<Enum>, N>& spellings, std::string_view text, std::string_view prefix,
              std::string_view suffix = "'") {
    for (const auto& spelling : spellings) {
        if (spelling.text == text) return spelling.value;
    }
    std::string message(prefix);
    message.append(text).append(suffix);
    throw std::invalid_argument(message);
}

// In this and the following name tables the position must equal the enumerator's number, because
// name_in indexes by it. Reordering a table or its enumeration alone would silently give wrong
// names; a new enumerator needs its name at the matching position.
constexpr std::array<std::string_view, 2> kCompilerNames{"gcc", "clang"};
constexpr std::array<std::string_view, 3> kVisibilityNames{"private", "public", "interface"};
constexpr std::array<std::string_view, 7> kTargetKindNames{
    "executable", "static_library", "shared_library", "header_only", "object_library", "custom_action", "test"};
constexpr std::array<std::string_view, 5> kSourceKindNames{"file", "glob", "module_interface", "module_partition",
                                                           "header_unit"};
constexpr std::array<std::string_view, 4> kCStandardNames{"default", "c11", "c17", "c23"};
constexpr std::array<std::string_view, 5> kCxxStandardNames{"default", "c++17", "c++20", "c++23", "c++26"};
constexpr std::array<std::string_view, 3> kLtoModeNames{"none", "full", "thin"};
// Only the full names are given out; short forms such as "asan" are accepted by parse_sanitizer
// but never returned by sanitizer_name.
constexpr std::array<std::string_view, 5> kSanitizerNames{"address", "undefined", "thread", "memory", "leak"};

// The canonical names as spellings, for the enumerations that accept nothing else.
template <typename Enum, std::size_t N>
constexpr std::array<Spelling<Enum>, N> canonical_spellings(const std::array<std::string_view, N>& names) {
    std::array<Spelling<Enum>, N> spellings{};
    for (std::size_t index = 0; index < N; ++index) {
        // Inverts name_in by casting the position back to the enumeration, so with the compiler
        // table index 1 yields {"clang", the enumerator numbered 1}. This holds only while the
        // enumerators run from 0 without gaps.
        spellings[index] = {names[index], static_cast<Enum>(index)};
    }
    return spellings;
}

constexpr auto kCompilerSpellings = canonical_spellings<CompilerFamily>(kCompilerNames);
constexpr auto kVisibilitySpellings = canonical_spellings<Visibility>(kVisibilityNames);
constexpr auto kTargetKindSpellings = canonical_spellings<TargetKind>(kTargetKindNames);
constexpr auto kSourceKindSpellings = canonical_spellings<SourceKind>(kSourceKindNames);

// Several spellings fold into one value, so text does not always survive a round trip: "c2x"
// parses to c23 and is named "c23", and "c18" comes back as "c17". Empty text means the default
// standard.
constexpr std::array<Spelling<CStandard>, 10> kCStandardSpellings{{
    {"", CStandard::default_},
    {"default", CStandard::default_},
    {"c11", CStandard::c11},
    {"11", CStandard::c11},
    {"c17", CStandard::c17},
    {"c18", CStandard::c17},
    {"17", CStandard::c17},
    {"c23", CStandard::c23},
    {"c2x", CStandard::c23},
    {"23", CStandard::c23},
}};

// Accepts the canonical name or the bare number, so "20" and "c++20" are the same. Draft names
// such as "c++2b" are not listed and are refused.
constexpr std::array<Spelling<CxxStandard>, 10> kCxxStandardSpellings{{
    {"", CxxStandard::default_},
    {"default", CxxStandard::default_},
    {"c++17", CxxStandard::cxx17},
    {"17", CxxStandard::cxx17},
    {"c++20", CxxStandard::cxx20},
    {"20", CxxStandard::cxx20},
    {"c++23", CxxStandard::cxx23},
    {"23", CxxStandard::cxx23},
    {"c++26", CxxStandard::cxx26},
    {"26", CxxStandard::cxx26},
}};

// Empty text is accepted and means no LTO, the same as "none".
constexpr std::array<Spelling<LtoMode>, 4> kLtoModeSpellings{{
    {"", LtoMode::none},
    {"none", LtoMode::none},
    {"full", LtoMode::full},
    {"thin", LtoMode::thin},
}};

// There is no entry for empty text, so unlike the standards and the LTO mode an empty sanitizer is
// refused.
constexpr std::array<Spelling<Sanitizer>, 10> kSanitizerSpellings{{
    {"address", Sanitizer::address},
    {"asan", Sanitizer::address},
    {"undefined", Sanitizer::undefined},
    {"ubsan", Sanitizer::undefined},
    {"thread", Sanitizer::thread},
    {"tsan", Sanitizer::thread},
    {"memory", Sanitizer::memory},
    {"msan", Sanitizer::memory},
    {"leak", Sanitizer::leak},
    {"lsan", Sanitizer::leak},
}};

}  // namespace

// The views returned by the name functions point at string literals and stay valid for the whole
// run.
std::string_view compiler_name(CompilerFamily value) {
    return name_in(kCompilerNames, value, "unknown compiler family");
}
std::string_view visibility_name(Visibility value) { return name_in(kVisibilityNames, value, "unknown visibility"); }
std::string_view target_kind_name(TargetKind value) { return name_in(kTargetKindNames, value, "unknown target kind"); }
std::string_view source_kind_name(SourceKind value) { return name_in(kSourceKindNames, value, "unknown source kind"); }
std::string_view c_standard_name(CStandard value) { return name_in(kCStandardNames, value, "unknown C standard"); }
std::string_view cxx_standard_name(CxxStandard value) {
    return name_in(kCxxStandardNames, value, "unknown C++ standard");
}
std::string_view lto_mode_name(LtoMode value) { return name_in(kLtoModeNames, value, "unknown LTO mode"); }
std::string_view sanitizer_name(Sanitizer value) { return name_in(kSanitizerNames, value, "unknown sanitizer"); }

CompilerFamily parse_compiler(std::string_view text) {
    // Replaces the default suffix to list the choices, so "msvc" gives: unknown compiler 'msvc'
    // (expected gcc or clang).
    return parse_in(kCompilerSpellings, text, "unknown compiler '", "' (expected gcc or clang)");
}
Visibility parse_visibility(std::string_view text) {
    return parse_in(kVisibilitySpellings, text, "unknown visibility '");
}
TargetKind parse_target_kind(std::string_view text) {
    return parse_in(kTargetKindSpellings, text, "unknown target kind '");
}
SourceKind parse_source_kind(std::string_view text) {
    return parse_in(kSourceKindSpellings, text, "unknown source kind '");
}
CStandard parse_c_standard(std::string_view text) {
    return parse_in(kCStandardSpellings, text, "unknown C standard '");
}
CxxStandard parse_cxx_standard(std::string_view text) {
    return parse_in(kCxxStandardSpellings, text, "unknown C++ standard '");
}
LtoMode parse_lto_mode(std::string_view text) { return parse_in(kLtoModeSpellings, text, "unknown LTO mode '"); }
Sanitizer parse_sanitizer(std::string_view text) { return parse_in(kSanitizerSpellings, text, "unknown sanitizer '"); }

}  // namespace Zarn::Build
