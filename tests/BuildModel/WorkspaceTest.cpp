/*
 * Checks how a workspace collects named members and writes them as JSON, and how a project turns a
 * member name into a path dependency. The two halves share no object: the dependency tests hand
 * the member's path over through an environment variable named after the member and build no
 * Workspace. Refusals are compared by exact message, and later checks show that a refused call
 * left the earlier state as it was. The documents are also run through a strict parser, so both
 * their bytes and their JSON validity are covered.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"
#include "Zarn/Build/Model/Workspace.hpp"
#include "support/ScopedEnv.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::strict_parse;
using BuildModelTesting::valid_context;
using ZarnTest::ScopedEnv;

TEST(BuildModelWorkspace, MembersAreUniqueByName) {
    Workspace workspace;
    // "tools" has the same path as "core" on purpose: only names must be unique, paths may repeat.
    workspace.member("core", "libs/core").member("app", "apps/app").member("tools", "libs/core");
    EXPECT_EQ(invalid_argument([&] { workspace.member("core", "elsewhere"); }), "duplicate workspace member 'core'");
    // Both arguments are empty, so the expected text also fixes the order of the checks: name
    // before path.
    EXPECT_EQ(invalid_argument([&] { workspace.member("", ""); }), "workspace member name must not be empty");
    EXPECT_EQ(invalid_argument([&] { workspace.member("x", ""); }), "workspace member path must not be empty");
    // None of the three refused calls left an entry behind, and the order is that of insertion,
    // not of the alphabet.
    EXPECT_EQ(workspace.members(),
              (std::vector<WorkspaceMember>{{"core", "libs/core"}, {"app", "apps/app"}, {"tools", "libs/core"}}));
}

TEST(BuildModelWorkspace, DocumentListsMembersInOrder) {
    EXPECT_EQ(Workspace{}.to_json(), R"({"schema_version":1,"members":[]})");
    Workspace workspace;
    workspace.member("core", "libs/core").member("app", "apps/app");
    const std::string document = workspace.to_json();
    EXPECT_EQ(
        document,
        R"({"schema_version":1,"members":[{"name":"core","path":"libs/core"},{"name":"app","path":"apps/app"}]})");
    // A second call must give the same bytes, so writing neither uses up nor changes the members.
    EXPECT_EQ(workspace.to_json(), document);
    EXPECT_NO_THROW(strict_parse(document));

    Workspace odd;
    // The quote, the backslash and the two control characters must come out escaped, while the
    // two-byte UTF-8 character and 0x7F go out as raw bytes.
    odd.member("q\"\x01", "p\\\t\xC3\xA9\x7F");
    EXPECT_EQ(odd.to_json(),
              "{\"schema_version\":1,\"members\":[{\"name\":\"q\\\"\\u0001\",\"path\":\"p\\\\\\t\xC3\xA9\x7F\"}]}");
    EXPECT_EQ(strict_parse(odd.to_json()), strict_parse(R"({"schema_version":1,"members":[{"name":"q\"\u0001","path":)"
                                                        "\"p\\\\\\t\xC3\xA9\x7F\"}]}"));
    // member() takes the lone UTF-8 lead byte without complaint; the error comes only when the
    // document is written.
    odd.member("bad", "\xC3");
    EXPECT_EQ(invalid_argument([&] { (void)odd.to_json(); }), "JSON string contains invalid UTF-8");
}

TEST(BuildModelWorkspaceDependency, ProvidedMemberIsANativePathDependency) {
    ScopedEnv core("QEL_WORKSPACE_MEMBER_core", "../core");
    Project project(valid_context());
    auto dependency = project.workspace_dependency("core");
    // Held by reference across the later calls: the check of "ssl" at the end passes only if this
    // refers to the live record and not to a copy.
    const DependencyRecord& record = dependency.record();
    EXPECT_EQ(record.name, "core");
    EXPECT_EQ(record.kind, DependencySourceKind::path);
    EXPECT_EQ(record.location, "../core");
    EXPECT_EQ(record.builder, "native");
    EXPECT_EQ(record.options, (OptionMap{{"qel.workspace.member", std::string("core")}}));
    // The builder is already "native" from the declaration, so choosing another one contradicts
    // it.
    EXPECT_EQ(invalid_argument([&] { dependency.cmake(); }), "contradictory builder for dependency 'core'");
    EXPECT_EQ(invalid_argument([&] { project.workspace_dependency("core"); }), "duplicate dependency 'core'");
    const std::string document = project.to_json();
    EXPECT_NE(document.find(R"("dependencies":[{"name":"core","source":{"kind":"path","location":"../core"},)"
                            R"("builder":"native","options":{"qel.workspace.member":"core"},"registry_authority":"",)"
                            R"("features":[],"build_dependency":false}])"),
              std::string::npos);
    EXPECT_NO_THROW(strict_parse(document));
    dependency.feature("ssl").registry("r.example");  // the other operations go on as usual
    EXPECT_EQ(record.features, std::vector<std::string>{"ssl"});
}

// A member the workspace does not provide declares nothing: the project stays writable and the
// name stays free for a later call once the variable is set.
TEST(BuildModelWorkspaceDependency, UnprovidedMemberDeclaresNothing) {
    // Set for the whole test, so a lookup that ignored case would find "../CORE" and the refusals
    // below would not come.
    ScopedEnv upper("QEL_WORKSPACE_MEMBER_CORE", "../CORE");
    const std::string not_provided = "workspace member 'core' is not provided by the enclosing workspace";
    Project project(valid_context());
    project.dependency("zlib").path("zlib");
    // A copy, taken to compare with the state after the refused calls.
    const auto before = project.dependencies();
    {
        ScopedEnv unset("QEL_WORKSPACE_MEMBER_core", std::nullopt);
        EXPECT_EQ(invalid_argument([&] { project.workspace_dependency("core"); }), not_provided);
    }
    {
        ScopedEnv empty("QEL_WORKSPACE_MEMBER_core", "");
        EXPECT_EQ(invalid_argument([&] { project.workspace_dependency("core"); }), not_provided);
    }
    EXPECT_EQ(project.dependencies(), before);
    EXPECT_NO_THROW(strict_parse(project.to_json()));

    ScopedEnv core("QEL_WORKSPACE_MEMBER_core", "../core");
    EXPECT_EQ(invalid_argument([&] { project.workspace_dependency(""); }), "dependency name must not be empty");
    // No variable is set here for "zlib", yet the message names the duplicate: that check comes
    // before the lookup in the environment.
    EXPECT_EQ(invalid_argument([&] { project.workspace_dependency("zlib"); }), "duplicate dependency 'zlib'");
    EXPECT_EQ(project.workspace_dependency("core").record().location, "../core");
    EXPECT_EQ(project.dependencies().size(), 2u);
}

}  // namespace
