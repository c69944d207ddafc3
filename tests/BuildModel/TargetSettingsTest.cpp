/*
 * Runs target operations against a prepared record and compares the complete record afterwards.
 * One table describes the exact change an accepted call makes, another lists calls that must throw
 * a given message and leave the record as it was. Comparing whole records rather than single
 * fields also reveals unwanted side effects. Further down, settings are applied to targets whose
 * kind would not seem to need them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;

// A target that already holds a few settings, so that "unchanged" and "appended" mean something.
Target prepared(Project& project) {
    // The returned handle depends on the caller's project, which must outlive it. The address
    // sanitizer placed here is also what later makes the thread and memory sanitizers conflict.
    return project.executable("app")
        .sanitizer(Sanitizer::address)
        .compile_option("-g")
        .inputs({"in"})
        .env("K", "v")
        .command({"old"});
}

// One row of the table: the call goes through the handle, while expect makes the same change by
// hand on a plain copy of the record.
struct Setting {
    // Printed when the comparison fails, as the lambdas cannot identify the row.
    const char* name;
    std::function<void(Target&)> call;
    std::function<void(TargetRecord&)> expect;  // the change on the prepared record
};

TEST(BuildModelTargetSettings, EveryOperationRecordsItsValue) {
    const std::vector<Setting> settings{
        {"interface option", [](Target& t) { t.compile_option("x", Visibility::interface); },
         [](TargetRecord& r) {
             // An interface option goes into the scoped list only. The plain compile_options list
             // stays at "-g".
             r.scoped_compile_options.push_back({"x", Visibility::interface});
         }},
        {"option", [](Target& t) { t.compile_option("x"); },
         [](TargetRecord& r) {
             // Without a visibility the option counts as private, and it is recorded in both
             // lists. A public one is written to both as well, so the two lists have to be kept in
             // step.
             r.compile_options.push_back("x");
             r.scoped_compile_options.push_back({"x", Visibility::private_});
         }},
        {"public option", [](Target& t) { t.compile_option("x", Visibility::public_); },
         [](TargetRecord& r) {
             r.compile_options.push_back("x");
             r.scoped_compile_options.push_back({"x", Visibility::public_});
         }},
        {"define twice", [](Target& t) { t.define("D=1", Visibility::public_).define("D=1", Visibility::public_); },
         [](TargetRecord& r) {
             // Defines are appended without removing duplicates.
             r.defines = {{"D=1", Visibility::public_}, {"D=1", Visibility::public_}};
         }},
        {"link option", [](Target& t) { t.link_option("-s", Visibility::interface); },
         [](TargetRecord& r) {
             r.link_options = {{"-s", Visibility::interface}};
         }},
        {"include directories",
         [](Target& t) {
             t.include_directory("inc", Visibility::public_).system_include_directory("sys", Visibility::interface);
         },
         [](TargetRecord& r) {
             // Both calls fill one list in call order, and the last field marks the system
             // directory.
             r.include_directories = {{"inc", Visibility::public_, false}, {"sys", Visibility::interface, true}};
         }},
        {"standards and LTO",
         [](Target& t) { t.c_standard(CStandard::c23).cxx_standard(CxxStandard::cxx26).lto(LtoMode::full); },
         [](TargetRecord& r) {
             r.c_standard = CStandard::c23;
             r.cxx_standard = CxxStandard::cxx26;
             r.lto = LtoMode::full;
         }},
        {"unity off with 0", [](Target& t) { t.unity_build(true, 4).unity_build(false, 0); },
         [](TargetRecord& r) {
             // A batch size of 0 is refused only while unity is being switched on. Switching it
             // off accepts 0 and overwrites the earlier 4.
             r.unity_enabled = false;
             r.unity_batch_size = 0;
         }},
        {"unity on with 1", [](Target& t) { t.unity_build(true, 1); },
         [](TargetRecord& r) {
             // The smallest batch size accepted with unity on.
             r.unity_enabled = true;
             r.unity_batch_size = 1;
         }},
        {"sanitizers keep their first place",
         [](Target& t) { t.sanitizer(Sanitizer::undefined).sanitizer(Sanitizer::leak).sanitizer(Sanitizer::address); },
         [](TargetRecord& r) {
             // The prepared target already has address, so adding it again neither duplicates it
             // nor moves it to the end: address, then undefined, then leak.
             r.sanitizers = {Sanitizer::address, Sanitizer::undefined, Sanitizer::leak};
         }},
        {"flags", [](Target& t) { t.nondeterministic(true).enabled(false); },
         [](TargetRecord& r) {
             r.nondeterministic = true;
             r.enabled = false;
         }},
        {"per-file option", [](Target& t) { t.per_file_option("a.c", "-O0"); },
         [](TargetRecord& r) {
             r.per_file_options = {{"a.c", "-O0"}};
         }},
        {"environment", [](Target& t) { t.env("a", "1").env("B", "2").env("a", ""); },
         [](TargetRecord& r) {
             // Setting "a" again replaces "1" with an empty value and does not remove the key. "K"
             // comes from the prepared target.
             r.environment = {{"B", "2"}, {"K", "v"}, {"a", ""}};
         }},
        {"command replaced",
         [](Target& t) {
             // The new command replaces "old" entirely. An empty argument is allowed after the
             // first position, which must name the executable.
             t.command({"cc", ""});
         },
         [](TargetRecord& r) {
             r.command_argv = {"cc", ""};
         }},
        {"working directory", [](Target& t) { t.working_directory("w1").working_directory("w2"); },
         [](TargetRecord& r) { r.working_directory = "w2"; }},
        {"inputs and outputs",
         [](Target& t) {
             // Inputs accumulate across calls, unlike the command. The empty list in the middle
             // adds nothing and does not clear what is there, so the result is "in", "a", "b".
             t.inputs({"a", "b"}).inputs({}).outputs({"o"});
         },
         [](TargetRecord& r) {
             r.action_inputs = {"in", "a", "b"};
             r.action_outputs = {"o"};
         }},
        {"precompiled header", [](Target& t) { t.precompiled_header("pch.hpp"); },
         [](TargetRecord& r) { r.precompiled_header = "pch.hpp"; }},
        {"test settings",
         [](Target& t) {
             t.fixture_setup("db").fixture_required("db").fixture_cleanup("db").label("slow").label("slow").resource(
                 "gpu");
         },
         [](TargetRecord& r) {
             // The three fixture lists are separate, so one name may appear in each of them.
             // Labels keep duplicates.
             r.fixture_setup = r.fixture_required = r.fixture_cleanup = {"db"};
             r.labels = {"slow", "slow"};
             r.resources = {"gpu"};
         }},
        {"shader values unchecked",
         [](Target& t) { t.shader("s.comp", static_cast<ShaderLanguage>(9), static_cast<ShaderStage>(-1)); },
         [](TargetRecord& r) {
             // Language and stage are stored without a range check; only the source path is
             // verified.
             r.shaders = {{"s.comp", static_cast<ShaderLanguage>(9), static_cast<ShaderStage>(-1)}};
         }},
    };
    for (const auto& setting : settings) {
        // A new project per row keeps the changes of one row out of the next.
        Project project(BuildModelTesting::valid_context());
        auto target = prepared(project);
        // Plain auto copies the record. With a reference, expect would edit the live target and
        // the comparison would hold the record against itself.
        auto expected = target.record();
        setting.expect(expected);
        setting.call(target);
        EXPECT_EQ(target.record(), expected) << setting.name;
    }
}

TEST(BuildModelTargetSettings, RefusedCallsChangeNothing) {
    // A call that must be refused and the exact text it must report.
    struct Refusal {
        std::function<void(Target&)> call;
        std::string message;
    };
    const auto bad = static_cast<Visibility>(7);
    const auto pub = Visibility::public_;
    // Where two arguments are wrong, the row also fixes which is reported: the source path before
    // the per-file option, and the link option text before its visibility.
    const std::vector<Refusal> refusals{
        {[](Target& t) { t.unity_build(true, 0); }, "unity batch size must be positive"},
        {[](Target& t) { t.command({}); }, "command argv must not be empty"},
        {[](Target& t) { t.command({""}); }, "command executable must not be empty"},
        {[](Target& t) {
             // Another argument does not make up for an empty executable.
             t.command({"", ""});
         },
         "command executable must not be empty"},
        {[](Target& t) {
             // "a" is valid and comes before the fault, so a loop that appended while checking
             // would leave it behind. The list has to be checked in full before the first entry is
             // stored.
             t.inputs({"a", "", "c"});
         },
         "input path must not be empty"},
        {[](Target& t) {
             // The same all-or-nothing rule holds for outputs.
             t.outputs({"a", ""});
         },
         "output path must not be empty"},
        {[](Target& t) { t.per_file_option("", ""); }, "source path must not be empty"},
        {[](Target& t) { t.per_file_option("a.c", ""); }, "per-file compile option must not be empty"},
        {[](Target& t) { t.c_standard(static_cast<CStandard>(9)); }, "unknown C standard"},
        {[](Target& t) { t.cxx_standard(static_cast<CxxStandard>(-1)); }, "unknown C++ standard"},
        {[](Target& t) { t.lto(static_cast<LtoMode>(3)); }, "unknown LTO mode"},
        {[&](Target& t) { t.link_option("x", bad); }, "unknown visibility"},
        {[&](Target& t) { t.compile_option("x", bad); }, "unknown visibility"},
        {[&](Target& t) { t.define("X", bad); }, "unknown visibility"},
        {[&](Target& t) { t.include_directory("i", bad); }, "unknown visibility"},
        {[&](Target& t) { t.system_include_directory("i", bad); }, "unknown visibility"},
        {[&](Target& t) { t.link_option("", bad); }, "link option must not be empty"},
        {[](Target& t) { t.sanitizer(Sanitizer::thread); },
         "AddressSanitizer and ThreadSanitizer are mutually exclusive"},
        {[](Target& t) { t.sanitizer(Sanitizer::memory); },
         "AddressSanitizer and MemorySanitizer are mutually exclusive"},
        {[](Target& t) { t.sanitizer(static_cast<Sanitizer>(9)); }, "unknown sanitizer"},
        {[](Target& t) { t.compile_option(""); }, "compile option must not be empty"},
        {[&](Target& t) { t.compile_option("", pub); }, "compile option must not be empty"},
        {[&](Target& t) { t.define("", pub); }, "define must not be empty"},
        {[&](Target& t) { t.include_directory("", pub); }, "include directory must not be empty"},
        {[&](Target& t) { t.system_include_directory("", pub); }, "system include directory must not be empty"},
        {[](Target& t) { t.env("", "v"); }, "environment variable key must not be empty"},
        {[](Target& t) { t.working_directory(""); }, "working directory must not be empty"},
        {[](Target& t) { t.precompiled_header(""); }, "precompiled header path must not be empty"},
        {[](Target& t) { t.fixture_setup(""); }, "fixture name must not be empty"},
        {[](Target& t) { t.fixture_required(""); }, "fixture name must not be empty"},
        {[](Target& t) { t.fixture_cleanup(""); }, "fixture name must not be empty"},
        {[](Target& t) { t.label(""); }, "test label must not be empty"},
        {[](Target& t) { t.resource(""); }, "test resource must not be empty"},
        {[](Target& t) { t.shader("", ShaderLanguage::glsl, ShaderStage::compute); },
         "shader source path must not be empty"},
    };
    // One target is shared by the whole table, which works because no refused call may change it.
    // If one does, later rows fail too, so the first failure is the one to look at.
    Project project(BuildModelTesting::valid_context());
    auto target = prepared(project);
    // A copy, not a reference, so it keeps the state from before the calls.
    const auto before = target.record();
    for (const auto& refusal : refusals) {
        EXPECT_EQ(invalid_argument([&] { refusal.call(target); }), refusal.message);
        EXPECT_EQ(target.record(), before) << refusal.message;
    }
}

// Every setting is recorded whatever the target's kind.
TEST(BuildModelTargetSettings, KindDoesNotLimitSettings) {
    Project project(BuildModelTesting::valid_context());
    // An executable takes a command, a working directory and a test fixture, and a custom action
    // takes unity settings. Code that reads records therefore cannot infer the kind from the
    // fields that are filled.
    auto app = project.executable("app").command({"run"}).working_directory("w").fixture_setup("f");
    auto action = project.custom_action("gen").unity_build(true, 2);
    EXPECT_EQ(app.record().command_argv, std::vector<std::string>{"run"});
    EXPECT_EQ(app.record().fixture_setup, std::vector<std::string>{"f"});
    EXPECT_TRUE(action.record().unity_enabled);
}

}  // namespace
