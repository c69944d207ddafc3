/*
 * Pins the exact JSON text of a project: its profile, targets, dependencies, manifest paths and
 * install rules. document_of produces and checks the text, and the helpers below it cut out the
 * array a test is about, so that expected strings stay short. The array helpers rely on the order
 * of the top-level keys. Several faults pass the declaration and are refused by to_json, which is
 * why the last test wraps the writing and not the declaring.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::strict_parse;
using BuildModelTesting::valid_context;

// A target with nothing declared, at its starting values. The closing brace is left off on
// purpose: the tests append either "}" or the install_rule key, which comes last.
const std::string kFreshApp =
    R"({"name":"app","kind":"executable","sources":[],"include_directories":[],"compile_options":[],)"
    R"("scoped_compile_options":[],"defines":[],"link_options":[],"links":[],"prerequisites":[],)"
    R"("c_standard":"default","cxx_standard":"default","precompiled_header":"","unity_enabled":false,)"
    R"("unity_batch_size":8,"lto":"none","sanitizers":[],"per_file_options":[],"command_argv":[],)"
    R"("action_inputs":[],"action_outputs":[],"working_directory":"","environment":{},"labels":[],)"
    R"("resources":[],"shaders":[],"fixture_setup":[],"fixture_required":[],"fixture_cleanup":[],)"
    R"("nondeterministic":false,"enabled":true,"use_conventional_sources":false)";

// The document of `project`, after checking that the strict parser reads it and that a second
// call gives the same bytes.
std::string document_of(const Project& project) {
    // The checks are EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    std::string document = project.to_json();
    EXPECT_EQ(project.to_json(), document);
    EXPECT_NO_THROW(strict_parse(document)) << document;
    return document;
}

// The text between the top-level keys "targets" and "dependencies" or "dependencies" and
// "dependency_files": the array's elements as written.
std::string elements(const std::string& document, const std::string& key, const std::string& next_key) {
    // The quotes and the bracket belong to the search text. A quote inside a JSON string is
    // written with a backslash before it, so a name or path cannot imitate the key.
    const std::string opening = "\"" + key + "\":[";
    const auto begin = document.find(opening);
    // `next_key` must be the key that directly follows the array. For
    // `"targets":[],"dependencies":` the end lies 11 characters after the beginning, the length of
    // the opening, so the result is an empty text.
    const auto end = document.find("],\"" + next_key + "\":");
    // Returns a marker instead of throwing, so the caller's comparison fails and shows what was
    // missing.
    if (begin == std::string::npos || end == std::string::npos) return "<no " + key + ">";
    return document.substr(begin + opening.size(), end - begin - opening.size());
}

std::string targets_of(const std::string& document) { return elements(document, "targets", "dependencies"); }
std::string dependencies_of(const std::string& document) {
    return elements(document, "dependencies", "dependency_files");
}

TEST(BuildModelProjectDocument, EmptyProjectWritesEveryKey) {
    Project project(valid_context());
    // Empty and unset values are all written here, unlike in the document of a profile collection,
    // which leaves unset ones out.
    EXPECT_EQ(document_of(project),
              R"({"schema_version":1,"profile":{"name":"debug","compiler":"gcc","os":"linux",)"
              R"("architecture":"x86_64","compile_options":[],"link_options":[],"defines":[],)"
              R"("c_standard":"default","cxx_standard":"default","lto":"none","sanitizers":[],"sysroot":"",)"
              R"("compiler_path":"","reproducibility_epoch":0,"nondeterministic":false},"targets":[],)"
              R"("dependencies":[],"dependency_files":[],"install_rules":[]})");
}

TEST(BuildModelProjectDocument, ProfileCarriesEveryResolvedField) {
    // The context is filled by hand, without resolving a profile, so the test depends on the
    // writer alone.
    auto context = valid_context();
    context.compiler = CompilerFamily::clang;
    context.compile_options = {"-O2"};
    context.link_options = {"-s"};
    context.defines = {"NDEBUG"};
    context.c_standard = CStandard::c17;
    context.cxx_standard = CxxStandard::cxx23;
    context.lto = LtoMode::thin;
    // Given in this order to show that the writer keeps it and does not sort.
    context.sanitizers = {Sanitizer::undefined, Sanitizer::address};
    context.sysroot = "/sys";
    context.compiler_path = "/usr/bin/clang";
    context.reproducibility_epoch = -5;
    context.nondeterministic = true;
    const std::string document = document_of(Project(context));
    // Cuts the document just before the targets key, so the expected text ends with the brace that
    // closes the profile.
    EXPECT_EQ(document.substr(0, document.find(R"(,"targets")")),
              R"({"schema_version":1,"profile":{"name":"debug","compiler":"clang","os":"linux",)"
              R"("architecture":"x86_64","compile_options":["-O2"],"link_options":["-s"],"defines":["NDEBUG"],)"
              R"("c_standard":"c17","cxx_standard":"c++23","lto":"thin","sanitizers":["undefined","address"],)"
              R"("sysroot":"/sys","compiler_path":"/usr/bin/clang","reproducibility_epoch":-5,)"
              R"("nondeterministic":true})");
    // Tries both ends of the 64-bit range. The comma in the searched text makes sure that the
    // number ends there and has no further digits.
    for (const auto epoch : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        context.reproducibility_epoch = epoch;
        EXPECT_NE(document_of(Project(context)).find("\"reproducibility_epoch\":" + std::to_string(epoch) + ","),
                  std::string::npos);
    }
}

TEST(BuildModelProjectDocument, FreshTargetAndItsInstallRule) {
    Project project(valid_context());
    auto app = project.executable("app");
    // No install_rule key is written for a target without a rule.
    EXPECT_EQ(targets_of(document_of(project)), kFreshApp + "}");
    app.install("bin", "runtime");
    // The rule of a target carries the target's name and an empty source path; rules of the
    // project are the other way round.
    EXPECT_EQ(targets_of(document_of(project)),
              kFreshApp + R"(,"install_rule":{"target_name":"app","source_path":"","destination":"bin",)"
                          R"("component":"runtime","is_directory":false}})");
}

TEST(BuildModelProjectDocument, TargetSettingsInKeyOrder) {
    Project project(valid_context());
    // Declared first and therefore written first, which is why the comparison below starts at
    // "app".
    auto util = project.static_library("util");
    // The path is needed: a dependency without a source would make to_json refuse the whole
    // project.
    auto zlib = project.dependency("zlib").path("zlib");
    auto app = project.add_target("app", TargetKind::test);
    // "-Wall", given without a visibility, appears in compile_options and again as private in
    // scoped_compile_options; "-fPIC", given with one, appears in the scoped list alone. The
    // environment is declared as PATH, HOME, CC and written sorted by name. The batch size is the
    // largest unsigned 64-bit value and must not turn negative. The second shader has a language
    // and a stage with no name, and both are written as "auto" instead of being refused.
    app.sources(SourceSet{"main.cpp"})
        .sources(SourceSet::glob("src/*.cpp"))
        .include_directory("inc", Visibility::public_)
        .system_include_directory("sys")
        .compile_option("-Wall")
        .compile_option("-fPIC", Visibility::interface)
        .define("X=1", Visibility::public_)
        .link_option("-pthread")
        .link(util, Visibility::private_)
        .link(zlib.target("z"), Visibility::public_)
        .depends_on(app)
        .c_standard(CStandard::c11)
        .cxx_standard(CxxStandard::cxx20)
        .precompiled_header("pch.hpp")
        .unity_build(true, std::numeric_limits<std::uint64_t>::max())
        .lto(LtoMode::full)
        .sanitizer(Sanitizer::leak)
        .per_file_option("main.cpp", "-O0")
        .command({"tool", "--x"})
        .inputs({"in"})
        .outputs({"out"})
        .working_directory("work")
        .env("PATH", "/bin")
        .env("HOME", "/root")
        .env("CC", "gcc")
        .label("unit")
        .resource("gpu")
        .shader("a.glsl", ShaderLanguage::glsl, ShaderStage::tess_eval)
        .shader("b.x", static_cast<ShaderLanguage>(9), static_cast<ShaderStage>(7))
        .fixture_setup("db")
        .fixture_required("net")
        .fixture_cleanup("tmp")
        .nondeterministic(true)
        .enabled(false)
        .conventional_sources();
    const std::string targets = targets_of(document_of(project));
    // If the target were missing, find would give npos and substr would throw std::out_of_range,
    // which fails the test as well.
    EXPECT_EQ(targets.substr(targets.find(R"({"name":"app")")),
              R"({"name":"app","kind":"test","sources":[{"kind":"file","path":"main.cpp"},)"
              R"({"kind":"glob","path":"src/*.cpp"}],"include_directories":[{"path":"inc","visibility":"public",)"
              R"("is_system":false},{"path":"sys","visibility":"private","is_system":true}],)"
              R"("compile_options":["-Wall"],"scoped_compile_options":[{"value":"-Wall","visibility":"private"},)"
              R"({"value":"-fPIC","visibility":"interface"}],"defines":[{"value":"X=1","visibility":"public"}],)"
              R"("link_options":[{"value":"-pthread","visibility":"private"}],)"
              R"("links":[{"kind":"local","target":"util","dependency":"","visibility":"private"},)"
              R"({"kind":"imported","target":"z","dependency":"zlib","visibility":"public"}],)"
              R"("prerequisites":["app"],"c_standard":"c11","cxx_standard":"c++20","precompiled_header":"pch.hpp",)"
              R"("unity_enabled":true,"unity_batch_size":18446744073709551615,"lto":"full","sanitizers":["leak"],)"
              R"("per_file_options":[{"source_path":"main.cpp","option":"-O0"}],"command_argv":["tool","--x"],)"
              R"("action_inputs":["in"],"action_outputs":["out"],"working_directory":"work",)"
              R"("environment":{"CC":"gcc","HOME":"/root","PATH":"/bin"},"labels":["unit"],"resources":["gpu"],)"
              R"("shaders":[{"path":"a.glsl","language":"glsl","stage":"tess_eval"},)"
              R"({"path":"b.x","language":"auto","stage":"auto"}],"fixture_setup":["db"],)"
              R"("fixture_required":["net"],"fixture_cleanup":["tmp"],"nondeterministic":true,"enabled":false,)"
              R"("use_conventional_sources":true})");
}

TEST(BuildModelProjectDocument, DependencySourcesBuildersAndOptions) {
    Project project(valid_context());
    // Forty hexadecimal digits in mixed case, written back without changing the case.
    const std::string commit = "0123456789abcdef0123456789ABCDEF01234567";
    // Options are written in byte order, capitals before small letters: c, A, B becomes A, B, c.
    // The three value types stay apart: the text "1" keeps its quotes, while the integer 1 and
    // true have none.
    project.dependency("zlib").git("U", Commit{commit}).cmake({{"c", std::int64_t{1}}, {"A", "1"}, {"B", true}});
    EXPECT_EQ(dependencies_of(document_of(project)),
              R"({"name":"zlib","source":{"kind":"git","location":"U","revision":")" + commit +
                  R"("},"builder":"cmake","options":{"A":"1","B":true,"c":1},"registry_authority":"",)"
                  R"("features":[],"build_dependency":false})");

    struct Case {
        std::function<void(Dependency&)> declare;
        std::string written;
    };
    // Parentheses matter here: they give 64 times the letter e, the length of a SHA-256 digest in
    // hexadecimal. Braces would make a text of two characters.
    const std::string digest(64, 'e');
    // The keys inside "source" depend on its kind: a package has a version, an archive a digest,
    // and conan just the package. The builder stays empty unless one is chosen, but conan and
    // pkgconfig set it themselves, without a separate builder call.
    const std::vector<Case> cases{
        {[](Dependency& d) { d.package("org/fmt", "^10"); },
         R"({"name":"d","source":{"kind":"package","package":"org/fmt","version":"^10"},"builder":"",)"
         R"("options":{},"registry_authority":"","features":[],"build_dependency":false})"},
        {[](Dependency& d) {
             d.path("../d").native_builder({{"jobs", std::int64_t{-3}}}).feature("x").feature("y");
         },
         R"({"name":"d","source":{"kind":"path","location":"../d"},"builder":"native","options":{"jobs":-3},)"
         R"("registry_authority":"","features":["x","y"],"build_dependency":false})"},
        {[&](Dependency& d) { d.archive("https://a/d.tgz", digest).registry("r.example").build_dependency(); },
         R"({"name":"d","source":{"kind":"archive","location":"https://a/d.tgz","sha256":")" + digest +
             R"("},"builder":"","options":{},"registry_authority":"r.example","features":[],"build_dependency":true})"},
        {[](Dependency& d) {
             d.conan("boost/1.84", {{"shared", false}});
         },
         R"({"name":"d","source":{"kind":"conan","package":"boost/1.84"},"builder":"conan",)"
         R"("options":{"shared":false},"registry_authority":"","features":[],"build_dependency":false})"},
        {[](Dependency& d) { d.pkgconfig("libpng"); },
         R"({"name":"d","source":{"kind":"pkgconfig","location":"libpng"},"builder":"pkgconfig","options":{},)"
         R"("registry_authority":"","features":[],"build_dependency":false})"},
    };
    for (const auto& test : cases) {
        // A project of its own for each case, so the array holds the one dependency "d" and can be
        // compared whole.
        Project single(valid_context());
        auto dependency = single.dependency("d");
        test.declare(dependency);
        EXPECT_EQ(dependencies_of(document_of(single)), test.written);
    }
}

TEST(BuildModelProjectDocument, ManifestPathsAndProjectInstallRules) {
    Project project(valid_context());
    project.dependencies_file("deps.json");
    // The same path again is kept as a second entry.
    project.dependencies_file("deps.json");
    project.install_file("README", "share/doc", "docs");
    // Differs from the file rule in is_directory being true; both leave the target name empty.
    project.install_directory("assets", "share", "data");
    const std::string document = document_of(project);
    // Runs to the end of the document, so the last brace of the expected text closes the whole
    // object.
    EXPECT_EQ(
        document.substr(document.find(R"("dependency_files")")),
        R"("dependency_files":["deps.json","deps.json"],"install_rules":[{"target_name":"","source_path":"README",)"
        R"("destination":"share/doc","component":"docs","is_directory":false},{"target_name":"",)"
        R"("source_path":"assets","destination":"share","component":"data","is_directory":true}]})");
}

TEST(BuildModelProjectDocument, TextsAreQuotedByteForByte) {
    Project project(valid_context());
    // The literal is split after \x01 because a hexadecimal escape takes all digits that follow:
    // "\x01b" would be the single character 0x1B.
    project.executable(
        "a\x01"
        "b\tc\x7F\xC3\xA9\"\\\n");
    const std::string document = document_of(project);
    EXPECT_NE(document.find("{\"name\":\"a\\u0001b\\tc\x7F\xC3\xA9\\\"\\\\\\n\","), std::string::npos);
    // Reading the document back must give the declared name. Keep this in one expression: the
    // parsed value is a temporary that is gone at the end of the statement.
    EXPECT_EQ(*strict_parse(document).find("targets")->if_array()->front().find("name")->if_string(),
              project.targets().front().name);
}

TEST(BuildModelProjectDocument, RefusedDocuments) {
    const std::string invalid_utf8 = "JSON string contains invalid UTF-8";
    {
        Project project(valid_context());
        project.executable("ok");
        // Declaring a dependency without a source is allowed; it is missed when the document is
        // written.
        project.dependency("x");
        EXPECT_EQ(invalid_argument([&] { (void)project.to_json(); }), "dependency 'x' has no source provider");
        project.executable("bad\xFF");  // targets are written first
        EXPECT_EQ(invalid_argument([&] { (void)project.to_json(); }), invalid_utf8);
    }
    {
        Project project(valid_context());
        // The name holds a valid two-byte character, so the path is what is refused. Its three
        // bytes would decode to U+D800, which UTF-8 does not allow.
        project.dependency("ok\xC3\xA9").path("p\xED\xA0\x80");  // an encoded surrogate
        EXPECT_EQ(invalid_argument([&] { (void)project.to_json(); }), invalid_utf8);
    }
    {
        Project project(valid_context());
        // Stands outside the checked call, so add_target has to accept the value and the refusal
        // has to come from to_json.
        project.add_target("odd", static_cast<TargetKind>(9));
        EXPECT_EQ(invalid_argument([&] { (void)project.to_json(); }), "unknown target kind");
    }
    {
        auto context = valid_context();
        context.lto = static_cast<LtoMode>(3);  // a context the project does not range-check
        EXPECT_EQ(invalid_argument([&] { (void)Project(context).to_json(); }), "unknown LTO mode");
    }
}

}  // namespace
