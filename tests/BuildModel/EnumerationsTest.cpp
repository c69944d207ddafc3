/*
 * Checks the conversions between the build model's enumerations and their text names in both
 * directions, and the rule on which sanitizers may be combined. Known values go through a name
 * function and back through the matching parser, while unknown texts and values out of range come
 * from tables that pair a call with its exact message. The sanitizer rule is reached by
 * constructing a Project from a context, so the last test depends on the model as well as on the
 * enumerations.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Enumerations.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;

// Every value of an enumeration of `count` values comes back from the parser of its name.
template <typename Enum>
void expect_round_trip(int count, std::string_view (*name)(Enum), Enum (*parse)(std::string_view)) {
    // Values are made from the numbers 0 to count - 1, so the enumerators must have no gaps: a
    // count of 3 tries 0, 1 and 2. An enumerator added at the end goes untested until the count at
    // the call is raised.
    for (int number = 0; number < count; ++number) {
        const auto value = static_cast<Enum>(number);
        EXPECT_EQ(parse(name(value)), value) << name(value);
    }
}

TEST(BuildModelEnumerations, NamesParseBackToTheirValues) {
    // Most of these counts appear again in the test of values outside their enumeration, as the
    // first number past the end: 2 for the compilers, 7 for the target kinds. A new enumerator
    // there means changing both places.
    expect_round_trip(2, compiler_name, parse_compiler);
    expect_round_trip(3, visibility_name, parse_visibility);
    expect_round_trip(7, target_kind_name, parse_target_kind);
    expect_round_trip(5, source_kind_name, parse_source_kind);
    expect_round_trip(4, c_standard_name, parse_c_standard);
    expect_round_trip(5, cxx_standard_name, parse_cxx_standard);
    expect_round_trip(3, lto_mode_name, parse_lto_mode);
    expect_round_trip(5, sanitizer_name, parse_sanitizer);
    // A round trip would also pass if a name were misspelled in the same way in both functions, so
    // two spellings are fixed here.
    EXPECT_EQ(cxx_standard_name(CxxStandard::cxx26), "c++26");
    EXPECT_EQ(visibility_name(Visibility::private_), "private");
}

TEST(BuildModelEnumerations, AliasesAndDefaults) {
    EXPECT_EQ(parse_c_standard("c18"), CStandard::c17);
    // An alias is accepted but not written back: "c18" is read as c17 and comes out as "c17".
    EXPECT_EQ(c_standard_name(parse_c_standard("c18")), "c17");
    EXPECT_EQ(parse_c_standard("c2x"), CStandard::c23);
    EXPECT_EQ(parse_c_standard("11"), CStandard::c11);
    // Empty text selects the default standard, and none for LTO, but the compiler and visibility
    // parsers refuse it, as the next test shows.
    EXPECT_EQ(parse_c_standard(""), CStandard::default_);
    EXPECT_EQ(parse_cxx_standard(""), CxxStandard::default_);
    EXPECT_EQ(parse_cxx_standard("default"), CxxStandard::default_);
    EXPECT_EQ(parse_cxx_standard("20"), CxxStandard::cxx20);
    EXPECT_EQ(parse_lto_mode(""), LtoMode::none);
    EXPECT_EQ(parse_sanitizer("lsan"), Sanitizer::leak);
    EXPECT_EQ(parse_sanitizer("tsan"), Sanitizer::thread);
}

TEST(BuildModelEnumerations, UnknownTextsAreNamedInTheMessage) {
    struct Case {
        std::function<void()> parse;
        std::string message;
    };
    // Matching is exact, so a capital letter or a leading space makes a text unknown. Short forms
    // do not follow from the long ones: "11" and "c18" are accepted, but "18" is not, nor is "2x"
    // although "c2x" is.
    const std::vector<Case> cases{
        {[] { (void)parse_compiler("clang++"); }, "unknown compiler 'clang++' (expected gcc or clang)"},
        {[] { (void)parse_compiler(""); }, "unknown compiler '' (expected gcc or clang)"},
        {[] { (void)parse_visibility(""); }, "unknown visibility ''"},
        {[] { (void)parse_visibility("Public"); }, "unknown visibility 'Public'"},
        {[] { (void)parse_target_kind("library"); }, "unknown target kind 'library'"},
        {[] { (void)parse_source_kind(" file"); }, "unknown source kind ' file'"},
        {[] { (void)parse_c_standard("18"); }, "unknown C standard '18'"},
        {[] { (void)parse_c_standard("2x"); }, "unknown C standard '2x'"},
        {[] { (void)parse_cxx_standard("c++2c"); }, "unknown C++ standard 'c++2c'"},
        {[] { (void)parse_lto_mode("None"); }, "unknown LTO mode 'None'"},
        {[] { (void)parse_sanitizer("ASan"); }, "unknown sanitizer 'ASan'"},
    };
    for (const auto& test : cases) EXPECT_EQ(invalid_argument(test.parse), test.message);
}

TEST(BuildModelEnumerations, NameFunctionsRefuseValuesOutsideTheirEnumeration) {
    struct Case {
        std::function<void()> name;
        std::string message;
    };
    // A cast to an enumeration does not check its value, so the name functions have to refuse such
    // numbers themselves. The rows try the first number past the end, -1, and the lowest 32-bit
    // int, which is written as a subtraction because 2147483648 does not fit in an int.
    const std::vector<Case> cases{
        {[] { (void)compiler_name(static_cast<CompilerFamily>(2)); }, "unknown compiler family"},
        {[] { (void)visibility_name(static_cast<Visibility>(-1)); }, "unknown visibility"},
        {[] { (void)target_kind_name(static_cast<TargetKind>(7)); }, "unknown target kind"},
        {[] { (void)source_kind_name(static_cast<SourceKind>(5)); }, "unknown source kind"},
        {[] { (void)c_standard_name(static_cast<CStandard>(4)); }, "unknown C standard"},
        {[] { (void)cxx_standard_name(static_cast<CxxStandard>(5)); }, "unknown C++ standard"},
        {[] { (void)lto_mode_name(static_cast<LtoMode>(3)); }, "unknown LTO mode"},
        {[] { (void)sanitizer_name(static_cast<Sanitizer>(-2147483647 - 1)); }, "unknown sanitizer"},
    };
    for (const auto& test : cases) EXPECT_EQ(invalid_argument(test.name), test.message);
}

// The sanitizer rule, seen through a project's context: the pair reported does not depend on
// the order of the list, and an unknown value is reported before any pair.
TEST(BuildModelEnumerations, SanitizerRule) {
    struct Case {
        std::vector<Sanitizer> sanitizers;
        std::string message;
    };
    // The sanitizers are numbered 0 to 4, so 9 names none of them.
    const auto unknown = static_cast<Sanitizer>(9);
    // The second row breaks all three exclusions at once, and the address and thread pair is
    // reported although address comes last. Repeating a sanitizer is no conflict. The text "<no
    // exception>" is what invalid_argument() gives when the call throws nothing.
    const std::vector<Case> cases{
        {{Sanitizer::memory, Sanitizer::undefined, Sanitizer::thread},
         "ThreadSanitizer and MemorySanitizer are mutually exclusive"},
        {{Sanitizer::thread, Sanitizer::memory, Sanitizer::address},
         "AddressSanitizer and ThreadSanitizer are mutually exclusive"},
        {{Sanitizer::memory, Sanitizer::address}, "AddressSanitizer and MemorySanitizer are mutually exclusive"},
        {{Sanitizer::address, unknown}, "unknown sanitizer"},
        {{Sanitizer::address, Sanitizer::thread, unknown}, "unknown sanitizer"},
        {{Sanitizer::leak, Sanitizer::undefined, Sanitizer::address}, "<no exception>"},
        {{Sanitizer::address, Sanitizer::address}, "<no exception>"},
        {{}, "<no exception>"},
    };
    for (const auto& test : cases) {
        auto context = BuildModelTesting::valid_context();
        context.sanitizers = test.sanitizers;
        // The rule is applied while the Project is constructed, so building one is the whole
        // check.
        EXPECT_EQ(invalid_argument([&] { Project project(context); }), test.message);
    }
}

}  // namespace
