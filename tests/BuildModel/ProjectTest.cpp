/*
 * Exercises a build project through its public handles: what a context must satisfy, how targets
 * are named and stored, where install rules go, and what a handle reports once its project is
 * gone. The tests start from a valid context, change or misuse it, then compare stored records or
 * the text of the thrown exception, so message wording is part of the contract. A target handle is
 * a position into state shared by a project and its copies, which ties together the tests on
 * lifetime, forged positions and growth.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Build/Model/ProjectState.hpp"
#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::kExpired;
using BuildModelTesting::thrown;
using BuildModelTesting::valid_context;

// Several cases plant two faults at once, and the expected message shows which check runs first:
// name before OS, compiler before OS, OS before architecture, and both option lists before
// defines. Reordering the checks in the constructor changes the reported message and fails here.
TEST(BuildModelProject, ContextIsCheckedInOrder) {
    struct Case {
        std::function<void(ProfileContext&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](ProfileContext& c) { c.name.clear(), c.os.clear(); }, "profile name must not be empty"},
        {[](ProfileContext& c) { c.compiler = static_cast<CompilerFamily>(2), c.os.clear(); },
         "unknown compiler family"},
        {[](ProfileContext& c) { c.os.clear(), c.architecture.clear(); }, "target OS must not be empty"},
        {[](ProfileContext& c) { c.architecture.clear(); }, "target architecture must not be empty"},
        {[](ProfileContext& c) {
             // The empty text sits in second place, so looking at the first option alone would
             // miss it and report the empty define instead.
             c.compile_options = {"-g", ""}, c.defines = {""};
         },
         "compile option must not be empty"},
        {[](ProfileContext& c) { c.link_options = {""}, c.defines = {""}; }, "link option must not be empty"},
        {[](ProfileContext& c) { c.defines = {""}; }, "define must not be empty"},
        {[](ProfileContext& c) {
             // Two known sanitizers whose combination is the fault.
             c.sanitizers = {Sanitizer::address, Sanitizer::thread};
         },
         "AddressSanitizer and ThreadSanitizer are mutually exclusive"},
    };
    for (const auto& test : cases) {
        // A fresh context for each case keeps the faults of earlier cases from adding up and
        // masking the one under test.
        auto context = valid_context();
        test.change(context);
        EXPECT_EQ(invalid_argument([&] { Project project(context); }), test.message);
    }
    auto context = valid_context();
    context.c_standard = static_cast<CStandard>(42);  // standards, LTO and the rest go unchecked
    context.sysroot = "/opt/sysroot";
    // Equality of the whole context shows that the constructor stores it as given, with the odd
    // standard value neither rejected nor normalised.
    EXPECT_EQ(Project(context).context(), context);
}

TEST(BuildModelProject, TargetsAreUniqueByExactName) {
    Project project(valid_context());
    project.executable("app");
    EXPECT_EQ(invalid_argument([&] { project.executable("app"); }), "duplicate target 'app'");
    // Names are shared across kinds: a library cannot reuse the name of an executable.
    EXPECT_EQ(invalid_argument([&] { project.static_library("app"); }), "duplicate target 'app'");
    EXPECT_EQ(invalid_argument([&] { project.executable(""); }), "target name must not be empty");
    // The three refused calls above left no half-made target behind, so only the first "app" is
    // listed.
    EXPECT_EQ(project.targets().size(), 1u);
    // Names are compared byte for byte, without case folding or trimming, so "App" and " app" are
    // both new. Targets keep their creation order, which puts "App" at index 1.
    project.executable("App");
    project.executable(" app");
    ASSERT_EQ(project.targets().size(), 3u);
    EXPECT_EQ(project.targets()[1].name, "App");
}

TEST(BuildModelProject, ShortcutsGiveTheirKinds) {
    Project project(valid_context());
    // Elements of a braced list are evaluated from left to right, so the targets are created in
    // the order written and the index in this list equals the position in the project. A shader
    // bundle has no kind of its own and is stored as a custom action. The last entry shows that
    // add_target takes a kind outside the shortcuts unchecked.
    const std::vector<std::pair<Target, TargetKind>> made{
        {project.executable("a"), TargetKind::executable},
        {project.static_library("b"), TargetKind::static_library},
        {project.shared_library("c"), TargetKind::shared_library},
        {project.header_only_library("d"), TargetKind::header_only},
        {project.object_library("e"), TargetKind::object_library},
        {project.custom_action("f"), TargetKind::custom_action},
        {project.shader_bundle("s"), TargetKind::custom_action},
        {project.test("t"), TargetKind::test},
        {project.add_target("odd", static_cast<TargetKind>(9)), static_cast<TargetKind>(9)},
    };
    for (std::size_t position = 0; position < made.size(); ++position) {
        EXPECT_EQ(made[position].first.record().kind, made[position].second);
        // Comparing addresses rather than values proves that record() refers to the project's own
        // entry and not to a copy.
        EXPECT_EQ(&made[position].first.record(), &project.targets()[position]);
    }
}

TEST(BuildModelProject, NewTargetHasTheDefaults) {
    Project project(valid_context());
    TargetRecord expected;
    expected.name = "app";
    expected.kind = TargetKind::test;
    // The handle is a temporary, but the reference stays usable because the record belongs to the
    // project.
    const auto& record = project.test("app").record();
    EXPECT_EQ(record, expected);
    // The comparison above would still pass if a default changed inside TargetRecord, since both
    // sides would change together. These literal values pin the defaults themselves. The batch
    // size is 8 even though unity builds start disabled.
    EXPECT_EQ(record.unity_batch_size, 8u);
    EXPECT_TRUE(record.enabled);
    EXPECT_FALSE(record.unity_enabled);
    EXPECT_EQ(record.c_standard, CStandard::default_);
    EXPECT_EQ(record.cxx_standard, CxxStandard::default_);
    EXPECT_EQ(record.lto, LtoMode::none);
    EXPECT_FALSE(record.install_rule.has_value());
    EXPECT_TRUE(record.sources.empty() && record.environment.empty() && record.working_directory.empty());
}

TEST(BuildModelProject, InstallRules) {
    Project project(valid_context());
    EXPECT_EQ(invalid_argument([&] { project.install_file("a", "", "c"); }), "install destination must not be empty");
    // With all three texts empty, the source is the one reported, so it is checked before
    // destination and component.
    EXPECT_EQ(invalid_argument([&] { project.install_file("", "", ""); }), "install source path must not be empty");
    EXPECT_EQ(invalid_argument([&] { project.install_directory("", "b", "c"); }),
              "install source directory must not be empty");
    EXPECT_EQ(invalid_argument([&] { project.install_directory("a", "b", ""); }),
              "install component must not be empty");
    // A refused rule must not be partly recorded.
    EXPECT_TRUE(project.install_rules().empty());

    // The same rule is added twice on purpose: project rules are a plain list, and duplicates are
    // kept in call order.
    project.install_directory("share", "usr/share", "data");
    project.install_directory("share", "usr/share", "data");
    project.install_file("README", "doc", "docs");
    // Project rules leave the first field, the target name, empty and fill the source path. The
    // final flag is true for a directory and false for a single file.
    const std::vector<InstallRule> expected{{"", "share", "usr/share", "data", true},
                                            {"", "share", "usr/share", "data", true},
                                            {"", "README", "doc", "docs", false}};
    EXPECT_EQ(project.install_rules(), expected);

    auto app = project.executable("app");
    // Unlike project rules, a target's rule may have an empty destination, which is stored as it
    // is. The source stays empty too, because the rule names the target instead.
    app.install("", "runtime");
    EXPECT_EQ(app.record().install_rule, (InstallRule{"app", "", "", "runtime", false}));
    // A target holds one optional rule, so a second install replaces the first rather than adding
    // to it.
    app.install("bin", "main");
    EXPECT_EQ(app.record().install_rule, (InstallRule{"app", "", "bin", "main", false}));
    EXPECT_EQ(invalid_argument([&] { app.install("bin", ""); }), "install component must not be empty");
    // The component is checked before the old rule is touched, so the failed call leaves "main" in
    // place.
    EXPECT_EQ(app.record().install_rule, (InstallRule{"app", "", "bin", "main", false}));
    // Target rules live in their own records. The project list still has just the two directories
    // and one file added above.
    EXPECT_EQ(project.install_rules().size(), 3u);
}

TEST(BuildModelProject, HandlesExpireWithTheirProject) {
    std::optional<Project> project(valid_context());
    auto app = project->executable("app");
    const auto copy = *project;  // copies share the state, so the state outlives `project`
    project.reset();
    EXPECT_EQ(app.record().name, "app");
    // The handle still reaches the very same record through the copy, not a duplicate of it.
    EXPECT_EQ(&app.record(), &copy.targets().front());

    // No copy is made this time, so the reset destroys the last owner and the handle expires. A
    // handle therefore does not keep its project alive.
    std::optional<Project> alone(valid_context());
    auto lib = alone->static_library("lib");
    alone.reset();
    // std::invalid_argument derives from std::logic_error, so the exception type alone would not
    // separate an expired handle from a bad argument. The text does.
    EXPECT_EQ(thrown<std::logic_error>([&] { (void)lib.record(); }), kExpired);
    EXPECT_EQ(thrown<std::logic_error>([&] { lib.label("x"); }), kExpired);
    EXPECT_EQ(invalid_argument([&] { lib.label(""); }), "test label must not be empty");
}

// Argument checks come before the project lookup: on an expired handle a faulty argument still
// reports itself, a sound one reports the expired project.
TEST(BuildModelProject, ArgumentErrorsComeBeforeTheExpiredProject) {
    // A single expired handle serves the whole table, as there is no record left for a call to
    // change.
    std::optional<Project> project(valid_context());
    auto t = project->executable("app");
    project.reset();
    // Each entry pairs a faulty call with a sound one to the same operation. The faulty one must
    // give its own message, the sound one must get past the checks and fail on the missing
    // project.
    struct Case {
        std::function<void()> faulty;
        std::string message;
        std::function<void()> sound;
    };
    const auto bad_visibility = static_cast<Visibility>(3);
    // Entries with two faults also fix the order within a call: define with an empty text and a
    // bad visibility reports the text. The sound calls sit near the limits where they can, such as
    // a batch size of 1, an empty environment value or an empty destination.
    const std::vector<Case> cases{
        {[&] { t.install("", ""); }, "install component must not be empty", [&] { t.install("", "c"); }},
        {[&] { t.c_standard(static_cast<CStandard>(4)); }, "unknown C standard", [&] { t.c_standard(CStandard::c11); }},
        {[&] { t.cxx_standard(static_cast<CxxStandard>(5)); }, "unknown C++ standard",
         [&] { t.cxx_standard(CxxStandard::cxx20); }},
        {[&] { t.lto(static_cast<LtoMode>(3)); }, "unknown LTO mode", [&] { t.lto(LtoMode::thin); }},
        {[&] { t.unity_build(true, 0); }, "unity batch size must be positive", [&] { t.unity_build(true, 1); }},
        {[&] { t.compile_option(""); }, "compile option must not be empty", [&] { t.compile_option("-g"); }},
        {[&] { t.compile_option("-g", bad_visibility); }, "unknown visibility",
         [&] { t.compile_option("-g", Visibility::public_); }},
        {[&] { t.define("", bad_visibility); }, "define must not be empty",
         [&] { t.define("X", Visibility::public_); }},
        {[&] { t.link_option("x", bad_visibility); }, "unknown visibility",
         [&] { t.link_option("x", Visibility::private_); }},
        {[&] { t.include_directory("", Visibility::public_); }, "include directory must not be empty",
         [&] { t.include_directory("inc", Visibility::public_); }},
        {[&] { t.system_include_directory("", Visibility::public_); }, "system include directory must not be empty",
         [&] { t.system_include_directory("inc", Visibility::public_); }},
        {[&] { t.per_file_option("a.c", ""); }, "per-file compile option must not be empty",
         [&] { t.per_file_option("a.c", "-O0"); }},
        {[&] { t.env("", "v"); }, "environment variable key must not be empty", [&] { t.env("K", ""); }},
        {[&] { t.command({}); }, "command argv must not be empty", [&] { t.command({"cc"}); }},
        {[&] { t.working_directory(""); }, "working directory must not be empty", [&] { t.working_directory("w"); }},
        {[&] {
             // The empty path follows a good one, so the list has to be scanned past its first
             // entry. An empty list is sound and still needs the project.
             t.inputs({"a", ""});
         },
         "input path must not be empty", [&] { t.inputs({}); }},
        {[&] { t.outputs({""}); }, "output path must not be empty", [&] { t.outputs({"o"}); }},
        {[&] { t.precompiled_header(""); }, "precompiled header path must not be empty",
         [&] { t.precompiled_header("pch.h"); }},
        {[&] { t.fixture_setup(""); }, "fixture name must not be empty", [&] { t.fixture_setup("db"); }},
        {[&] { t.fixture_required(""); }, "fixture name must not be empty", [&] { t.fixture_required("db"); }},
        {[&] { t.fixture_cleanup(""); }, "fixture name must not be empty", [&] { t.fixture_cleanup("db"); }},
        {[&] { t.resource(""); }, "test resource must not be empty", [&] { t.resource("gpu"); }},
        {[&] { t.shader("", ShaderLanguage::glsl, ShaderStage::vertex); }, "shader source path must not be empty",
         [&] { t.shader("s.glsl", ShaderLanguage::glsl, ShaderStage::vertex); }},
        {[&] { t.header_unit(""); }, "header unit path must not be empty", [&] { t.header_unit("<vector>"); }},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(invalid_argument(test.faulty), test.message);
        EXPECT_EQ(thrown<std::logic_error>(test.sound), kExpired) << test.message;
    }
    // The operations without argument checks report the expired project at once.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { t.sanitizer(static_cast<Sanitizer>(9)); }, [&] { t.nondeterministic(true); },
             [&] { t.enabled(false); }, [&] { t.sources(SourceSet{"a.c"}); }, [&] { t.module_sources(SourceSet{}); },
             [&] { t.conventional_sources(); }}) {
        EXPECT_EQ(thrown<std::logic_error>(call), kExpired);
    }
}

// Positions come only from the project; a forged one is refused rather than read past the list.
TEST(BuildModelProject, PositionOutsideTheListIsOutOfRange) {
    // The state is built directly so that handles can be forged. It holds no targets or
    // dependencies, which makes position 0 already one past the end. The local pointer keeps it
    // alive, so the failure concerns the position and not expiry.
    const auto state = std::make_shared<detail::ProjectState>(valid_context());
    // Making a handle does not check the position. The error appears at first use, for reading and
    // for writing alike.
    Target target(state, 0);
    Dependency dependency(state, 0);
    EXPECT_THROW((void)target.record(), std::out_of_range);
    EXPECT_THROW(target.enabled(false), std::out_of_range);
    EXPECT_THROW((void)dependency.record(), std::out_of_range);
    // With no state at all, the handle counts as expired, whatever its position: the project is
    // looked up before the position is.
    EXPECT_EQ(thrown<std::logic_error>([] { (void)Target({}, 0).record(); }), kExpired);
}

// Record references stay valid while the project lives, however many records are added after.
TEST(BuildModelProject, RecordReferencesSurviveGrowth) {
    Project project(valid_context());
    auto app = project.executable("app");
    const TargetRecord& record = app.record();
    // Enough additions to force a contiguous array to reallocate several times, which would leave
    // the reference above dangling. The target storage must therefore keep its elements in place.
    for (int index = 0; index < 10000; ++index) project.static_library("lib" + std::to_string(index));
    // These writes go through the handle after the growth and are read back below through the old
    // reference, so both must still mean one record.
    app.compile_option("-Wall").env("PATH", "/bin").sanitizer(Sanitizer::address);
    EXPECT_EQ(record.name, "app");
    EXPECT_EQ(record.compile_options, std::vector<std::string>{"-Wall"});
    EXPECT_EQ(record.environment.at("PATH"), "/bin");
    EXPECT_EQ(record.sanitizers, std::vector<Sanitizer>{Sanitizer::address});
    EXPECT_EQ(&record, &project.targets().front());
    // The 10000 libraries plus "app".
    EXPECT_EQ(project.targets().size(), 10001u);
    // "lib9999" is the last name the loop made, so duplicate detection has kept up with the
    // growth.
    EXPECT_EQ(invalid_argument([&] { project.executable("lib9999"); }), "duplicate target 'lib9999'");
}

}  // namespace
