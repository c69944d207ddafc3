/*
 * Checks how profiles are defined and then resolved into a ProfileContext. define, add and inherit
 * refuse what is wrong within one description, such as empty texts, duplicate names or a parent
 * equal to the profile itself. Faults that depend on other profiles, such as missing parents,
 * cycles and clashing sanitizers, wait until resolve walks the parent chain. Because of that
 * split, a child may be declared before its parent.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Profiles.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;

// Without a second argument the profile has no parent. An empty text is a parent that is present,
// and define refuses it, so the two must not be mixed up.
ProfileDescription described(std::string name, std::optional<std::string> parent = std::nullopt) {
    ProfileDescription description;
    description.name = std::move(name);
    description.parent = std::move(parent);
    return description;
}

TEST(BuildModelProfiles, DefaultProfiles) {
    const auto profiles = default_profiles();
    ASSERT_EQ(profiles.records().size(), 2u);
    EXPECT_EQ(profiles.records()[0].name, "debug");
    EXPECT_EQ(profiles.records()[0].compile_options, (std::vector<std::string>{"-O0", "-g"}));
    EXPECT_EQ(profiles.records()[1].name, "release");

    const auto context = profiles.resolve("release", CompilerFamily::clang, "linux", "x86_64");
    // The whole context is compared, so fields not set here must come out with their starting
    // values.
    ProfileContext expected;
    expected.name = "release";
    expected.compiler = CompilerFamily::clang;
    expected.os = "linux";
    expected.architecture = "x86_64";
    expected.compile_options = {"-O3", "-DNDEBUG"};
    EXPECT_EQ(context, expected);
    // With no compiler in the call or in the profile, the result is gcc.
    EXPECT_EQ(profiles.resolve("debug", std::nullopt, "linux", "arm64").compiler, CompilerFamily::gcc);
}

// Shows the merge rules on one pair: lists are joined with the parent's entries first, sanitizers
// are joined without repeats, and single values come from the child where it sets them.
TEST(BuildModelProfiles, ChainMergesFromTheRootDown) {
    Profiles profiles;
    auto child = described("child", "base");  // declared before its parent
    child.compile_options = {"-O2"};
    child.sanitizers = {Sanitizer::address, Sanitizer::undefined};
    child.c_standard = CStandard::c17;
    child.nondeterministic = false;
    profiles.define(child);

    auto base = described("base");
    base.compile_options = {"-Wall"};
    base.link_options = {"-pthread"};
    base.sanitizers = {Sanitizer::address};
    base.c_standard = CStandard::c11;
    base.lto = LtoMode::thin;
    base.compiler = CompilerFamily::clang;
    base.sysroot = "/sysroot";
    base.reproducibility_epoch = 1700000000;
    base.nondeterministic = true;
    profiles.define(base);

    const auto context = profiles.resolve("child", std::nullopt, "linux", "x86_64");
    EXPECT_EQ(context.name, "child");
    // The parent's option stands first, so the child's follows it on a command line.
    EXPECT_EQ(context.compile_options, (std::vector<std::string>{"-Wall", "-O2"}));
    EXPECT_EQ(context.link_options, std::vector<std::string>{"-pthread"});
    // Both profiles ask for address; it appears once, at its first place.
    EXPECT_EQ(context.sanitizers, (std::vector<Sanitizer>{Sanitizer::address, Sanitizer::undefined}));
    EXPECT_EQ(context.c_standard, CStandard::c17);
    // The child leaves the LTO mode unset, so the parent's is kept, while c17 above replaces c11.
    EXPECT_EQ(context.lto, LtoMode::thin);
    EXPECT_EQ(context.compiler, CompilerFamily::clang);
    EXPECT_EQ(context.sysroot, "/sysroot");  // an empty sysroot inherits
    EXPECT_EQ(context.reproducibility_epoch, 1700000000);
    EXPECT_FALSE(context.nondeterministic);  // a present false beats the parent's true
    // A compiler passed to resolve beats the clang that the chain would give.
    EXPECT_EQ(profiles.resolve("child", CompilerFamily::gcc, "linux", "x86_64").compiler, CompilerFamily::gcc);
    // Resolving with another compiler in between has left no trace in the collection.
    EXPECT_EQ(profiles.resolve("child", std::nullopt, "linux", "x86_64"), context);
}

// A present value in the child replaces the parent's, even when it is the zero or false that an
// absent value would also give; an absent one inherits.
TEST(BuildModelProfiles, PresentSingleValuesOfTheChildWin) {
    // The first four members are what parent and child declare; the last two are what resolve must
    // give.
    struct Row {
        std::optional<std::int64_t> parent_epoch;
        std::optional<std::int64_t> child_epoch;
        std::optional<bool> parent_nondeterministic;
        std::optional<bool> child_nondeterministic;
        std::int64_t epoch;
        bool nondeterministic;
    };
    // In the first row the child's 0 replaces 1700000000, so a merge that took 0 for "not set"
    // would fail. In the second row 0 replaces a negative epoch. The third inherits both values,
    // and the last, with nothing set, ends at 0 and false.
    const std::vector<Row> rows{
        {1700000000, 0, true, false, 0, false},
        {-86400, 0, std::nullopt, false, 0, false},
        {1700000000, std::nullopt, true, std::nullopt, 1700000000, true},
        {std::nullopt, 42, false, true, 42, true},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, false},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        // A new collection per row, since base and child are defined again and would otherwise be
        // refused as duplicates.
        Profiles profiles;
        auto base = described("base");
        base.reproducibility_epoch = row.parent_epoch;
        base.nondeterministic = row.parent_nondeterministic;
        profiles.define(base);
        auto child = described("child", "base");
        child.reproducibility_epoch = row.child_epoch;
        child.nondeterministic = row.child_nondeterministic;
        profiles.define(child);

        const auto context = profiles.resolve("child", std::nullopt, "linux", "x86_64");
        EXPECT_EQ(context.reproducibility_epoch, row.epoch) << "row " << index;
        EXPECT_EQ(context.nondeterministic, row.nondeterministic) << "row " << index;
    }
}

TEST(BuildModelProfiles, DefineRefusals) {
    Profiles profiles = default_profiles();
    const auto before = profiles.records();
    auto unknown_sanitizer = described("s");
    unknown_sanitizer.sanitizers = {static_cast<Sanitizer>(5)};
    auto bad_define = described("d");
    // A valid link option goes with the bad define, and the define list starts with a valid entry.
    // Nothing of the description may be kept.
    bad_define.link_options = {"-l"};
    bad_define.defines = {"X", ""};
    struct Case {
        std::function<void()> define;
        std::string message;
    };
    // Some rows fix the order of checks. Inheriting "debug" from an empty parent reports the
    // parent, not the duplicate name, and "a" may not inherit from itself even though no "a"
    // exists.
    const std::vector<Case> cases{
        {[&] { profiles.add("debug", {}); }, "duplicate profile 'debug'"},
        {[&] { profiles.add("", {}); }, "profile name must not be empty"},
        {[&] { profiles.inherit("a", "a", {}); }, "profile 'a' cannot inherit from itself"},
        {[&] { profiles.inherit("c", "", {}); }, "parent profile name must not be empty"},
        {[&] { profiles.inherit("debug", "", {}); }, "parent profile name must not be empty"},
        {[&] { profiles.define(described("c", "")); }, "parent profile name must not be empty"},
        {[&] {
             profiles.add("o", {"-g", ""});
         },
         "compile option must not be empty"},
        {[&] { profiles.define(bad_define); }, "define must not be empty"},
        {[&] { profiles.define(unknown_sanitizer); }, "unknown sanitizer"},
    };
    for (const auto& test : cases) EXPECT_EQ(invalid_argument(test.define), test.message);
    // Compared once after all cases, so a remainder left by any of them would show.
    EXPECT_EQ(profiles.records(), before);
    profiles.add("Debug", {});  // names differ by case: two profiles
    EXPECT_EQ(profiles.records().size(), 3u);
}

TEST(BuildModelProfiles, ResolutionFailures) {
    Profiles profiles;
    // Accepted although "b" does not exist yet; the next line closes the cycle, which is accepted
    // as well.
    profiles.inherit("a", "b", {});
    profiles.inherit("b", "a", {});
    profiles.inherit("c", "p", {});
    // A chain x1, x2, x3, missing. Resolving x1 must blame x3, which holds the broken reference,
    // and not the profile that was asked for.
    profiles.inherit("x1", "x2", {});
    profiles.inherit("x2", "x3", {});
    profiles.inherit("x3", "missing", {});
    auto parent = described("asan");
    parent.sanitizers = {Sanitizer::address};
    profiles.define(parent);
    // Each profile is valid by itself; thread meets address when the chain is merged.
    auto child = described("tsan", "asan");
    child.sanitizers = {Sanitizer::thread};
    profiles.define(child);
    profiles.add("plain", {});

    struct Case {
        std::string name;
        std::string os;
        std::string message;
    };
    // The cycle is named after the requested profile, so "a" and "b" give different messages for
    // the same loop. The row with two empty texts shows that the profile name is checked before
    // the OS.
    const std::vector<Case> cases{
        {"a", "linux", "profile inheritance cycle involving 'a'"},
        {"b", "linux", "profile inheritance cycle involving 'b'"},
        {"x", "linux", "unknown profile 'x'"},
        {"A", "linux", "unknown profile 'A'"},
        {"c", "linux", "unknown parent profile 'p' referenced by 'c'"},
        {"x1", "linux", "unknown parent profile 'missing' referenced by 'x3'"},
        {"tsan", "linux", "AddressSanitizer and ThreadSanitizer are mutually exclusive"},
        {"", "", "profile name must not be empty"},
        {"plain", "", "target OS must not be empty"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(invalid_argument([&] { (void)profiles.resolve(test.name, std::nullopt, test.os, "x86_64"); }),
                  test.message)
            << test.name;
    }
    // Architecture and compiler are checked apart from the table, whose rows all use x86_64 and no
    // compiler.
    EXPECT_EQ(invalid_argument([&] { (void)profiles.resolve("plain", CompilerFamily::gcc, "linux", ""); }),
              "target architecture must not be empty");
    EXPECT_EQ(
        invalid_argument([&] { (void)profiles.resolve("plain", static_cast<CompilerFamily>(3), "linux", "x86_64"); }),
        "unknown compiler family");
}

}  // namespace
