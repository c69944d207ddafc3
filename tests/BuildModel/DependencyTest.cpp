/*
 * Checks how a project declares its dependencies: their names, source and builder, argument
 * checks, features, manifest paths, stable references, and the lookup of options in the
 * environment. The model tests build a Project from valid_context(), take a Dependency handle from
 * dependency(), call setters on it and read the stored DependencyRecord back through record() or
 * dependencies(). Refusals are compared by their exact message, so rewording an error in the model
 * means changing the texts here too. The option tests need no Project: they set variables through
 * ScopedEnv and call dependency_option().
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "support/ScopedEnv.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::kExpired;
using BuildModelTesting::thrown;
using BuildModelTesting::valid_context;
using ZarnTest::ScopedEnv;

// Hexadecimal texts of the lengths that git() and archive() accept, 40 and 64 digits, so a refusal
// in the combination test cannot come from the argument checks.
const std::string kCommit(40, 'a');
const std::string kDigest(64, 'b');

TEST(BuildModelDependency, DeclaredNamesAreUnique) {
    Project project(valid_context());
    project.dependency("zlib").path("third_party/zlib");
    // Copied by value, so that the comparison below would show a change made by either refused
    // call.
    const DependencyRecord first = project.dependencies().front();
    EXPECT_EQ(invalid_argument([&] { project.dependency("zlib"); }), "duplicate dependency 'zlib'");
    EXPECT_EQ(invalid_argument([&] { project.dependency(""); }), "dependency name must not be empty");
    // Counted before "ZLIB" is declared, because that call succeeds and adds a second record.
    ASSERT_EQ(project.dependencies().size(), 1u);
    EXPECT_EQ(project.dependencies().front(), first);
    EXPECT_EQ(project.dependency("ZLIB").record().name, "ZLIB");  // bytewise, like target names
    project.executable("zlib");                                   // targets and dependencies are named apart
}

TEST(BuildModelDependency, NewRecordHasNeitherSourceNorBuilder) {
    Project project(valid_context());
    DependencyRecord expected;
    expected.name = "fmt";
    EXPECT_EQ(project.dependency("fmt").record(), expected);
}

// Every pair of source and builder declarations, in both orders: the refusal rules, and that a
// refused call leaves the record as it was.
TEST(BuildModelDependency, SourceAndBuilderCombinations) {
    // The enumerators index the rows and columns of outcome, so their order must match the table.
    // package is apart from provider because it still takes a native builder afterwards, and
    // native is apart from builder because a package accepts it but refuses cmake and meson.
    enum Group { source, package, provider, native, builder };
    struct Operation {
        const char* name;
        Group group;
        std::function<void(Dependency&)> call;
    };
    const std::vector<Operation> operations{
        {"git", source, [](Dependency& d) { d.git("https://example.org/x.git", Commit{kCommit}); }},
        {"archive", source, [](Dependency& d) { d.archive("https://example.org/x.tar.gz", kDigest); }},
        {"path", source, [](Dependency& d) { d.path("../x"); }},
        {"package", package, [](Dependency& d) { d.package("x", "^1.2"); }},
        {"pkgconfig", provider, [](Dependency& d) { d.pkgconfig("x >= 1"); }},
        {"conan", provider,
         [](Dependency& d) {
             d.conan("x/1.0", {{"shared", true}});
         }},
        {"native", native,
         [](Dependency& d) {
             d.native_builder({{"jobs", std::int64_t{4}}});
         }},
        {"cmake", builder,
         [](Dependency& d) {
             d.cmake({{"BUILD_TESTING", false}});
         }},
        {"meson", builder,
         [](Dependency& d) {
             d.meson({{"default_library", "static"}});
         }},
    };
    // An empty entry means that the second call must succeed; the loop tells the two cases apart
    // with empty().
    const std::string accepted;
    // Which of the two source messages appears depends on the second call: git, archive and path
    // report "source provider", while package, pkgconfig and conan report "source/provider".
    const std::string source_provider = "dependency 'x' already has a source provider";
    const std::string source_slash_provider = "dependency 'x' already has a source/provider";
    const std::string contradictory = "contradictory builder for dependency 'x'";
    // Rows: the first call's group; columns: the second call's group.
    const std::array<std::array<std::string, 5>, 5> outcome{{
        {source_provider, source_slash_provider, source_slash_provider, accepted, accepted},
        {source_provider, source_slash_provider, source_slash_provider, accepted, contradictory},
        {source_provider, source_slash_provider, source_slash_provider, contradictory, contradictory},
        {accepted, source_slash_provider, source_slash_provider, contradictory, contradictory},
        {accepted, source_slash_provider, source_slash_provider, contradictory, contradictory},
    }};
    // Nine operations give 81 pairs, each operation followed by itself included. Order matters:
    // package then native is row 1, column 3 and accepted, but native then package is row 3,
    // column 1 and refused, although no source was declared. git and cmake go together either way,
    // at row 0, column 4 and row 4, column 0.
    for (const auto& first : operations) {
        for (const auto& second : operations) {
            SCOPED_TRACE(std::string(first.name) + " then " + second.name);
            Project project(valid_context());
            auto dependency = project.dependency("x");
            first.call(dependency);
            // record() returns a reference to the live record, so only a copy can show whether the
            // refused call changed it.
            const DependencyRecord before = dependency.record();
            const std::string& expected = outcome[first.group][second.group];
            if (expected.empty()) {
                EXPECT_NO_THROW(second.call(dependency));
            } else {
                EXPECT_EQ(invalid_argument([&] { second.call(dependency); }), expected);
                EXPECT_EQ(dependency.record(), before);
            }
        }
    }
}

TEST(BuildModelDependency, SourcesAndBuildersFillTheirFields) {
    Project project(valid_context());
    const std::string upper_commit(40, 'F');
    // The handle is a temporary that is gone after this statement. The reference stays usable
    // because the record belongs to the project, not to the handle.
    const auto& git = project.dependency("g").git("u", Commit{upper_commit}).cmake({{"A", "1"}}).record();
    EXPECT_EQ(git.kind, DependencySourceKind::git);
    EXPECT_EQ(git.location, "u");
    EXPECT_EQ(git.revision, upper_commit);  // the case is kept
    EXPECT_EQ(git.builder, "cmake");
    EXPECT_EQ(git.options, (OptionMap{{"A", "1"}}));

    // 16 digits and 48 more make the required 64, and the mixed case shows that the digest is
    // stored as written.
    const std::string upper_digest = "0123456789ABCDEF" + std::string(48, 'e');
    const auto& archive = project.dependency("a").archive("https://x/a.tgz", upper_digest).record();
    EXPECT_EQ(archive.kind, DependencySourceKind::archive);
    EXPECT_EQ(archive.sha256, upper_digest);

    const auto& package = project.dependency("p").package("org/p", ">=2").native_builder().record();
    EXPECT_EQ(package.kind, DependencySourceKind::package);
    EXPECT_EQ(package.package, "org/p");
    EXPECT_EQ(package.version, ">=2");
    EXPECT_EQ(package.builder, "native");

    const auto& pkgconfig = project.dependency("k").pkgconfig("libpng >= 1.6").record();
    EXPECT_EQ(pkgconfig.kind, DependencySourceKind::pkgconfig);
    // pkgconfig() and conan() fill in the builder along with the source, which is why the
    // combination table refuses any builder after them.
    EXPECT_EQ(pkgconfig.builder, "pkgconfig");
    EXPECT_EQ(pkgconfig.location, "libpng >= 1.6");
    EXPECT_TRUE(pkgconfig.options.empty());

    const auto& conan = project.dependency("c").conan("boost/1.84", {{"shared", true}}).record();
    EXPECT_EQ(conan.kind, DependencySourceKind::conan);
    EXPECT_EQ(conan.package, "boost/1.84");
    EXPECT_EQ(conan.builder, "conan");
    // The Conan reference is kept in package, unlike the pkg-config spec above, which goes into
    // location.
    EXPECT_TRUE(conan.location.empty());
    EXPECT_EQ(conan.options, (OptionMap{{"shared", true}}));
}

TEST(BuildModelDependency, ArgumentChecksComeBeforeTheHandle) {
    Project project(valid_context());
    auto dependency = project.dependency("x");
    struct Case {
        std::function<void(Dependency&)> call;
        std::string message;
    };
    // Where a row has two bad arguments, its message shows which check runs first: the URL before
    // the commit or digest, the package identifier before the version, the Conan reference before
    // the option names. The first row also shows that a Commit can be built from a bad text
    // without an exception; git() is what refuses it.
    const std::vector<Case> cases{
        {[](Dependency& d) { d.git("", Commit{"no"}); }, "Git URL must not be empty"},
        {[](Dependency& d) { d.git("u", Commit{std::string(39, 'a')}); },
         "Commit must contain an exact 40-digit hexadecimal Git SHA"},
        {[](Dependency& d) { d.git("u", Commit{std::string(41, 'a')}); },
         "Commit must contain an exact 40-digit hexadecimal Git SHA"},
        {[](Dependency& d) { d.git("u", Commit{std::string(39, 'a') + "g"}); },
         "Commit must contain an exact 40-digit hexadecimal Git SHA"},
        {[](Dependency& d) { d.archive("", "x"); }, "archive URL must not be empty"},
        {[](Dependency& d) { d.archive("u", std::string(63, 'a')); },
         "archive sha256 must contain 64 hexadecimal digits"},
        {[](Dependency& d) { d.archive("u", std::string(63, 'a') + " "); },
         "archive sha256 must contain 64 hexadecimal digits"},
        {[](Dependency& d) { d.path(""); }, "local dependency path must not be empty"},
        {[](Dependency& d) { d.package("", ""); }, "package identifier must not be empty"},
        {[](Dependency& d) { d.package("p", ""); }, "package version range must not be empty"},
        {[](Dependency& d) { d.pkgconfig(""); }, "pkg-config module spec must not be empty"},
        {[](Dependency& d) {
             d.conan("", {{"", 1}});
         },
         "Conan reference must not be empty"},
        {[](Dependency& d) {
             d.conan("r", {{"", 1}});
         },
         "Conan option name must not be empty"},
        {[](Dependency& d) {
             d.native_builder({{"", 1}});
         },
         "native option name must not be empty"},
        {[](Dependency& d) {
             d.cmake({{"", 1}});
         },
         "CMake option name must not be empty"},
        {[](Dependency& d) {
             d.meson({{"b", 1}, {"", 2}});
         },
         "Meson option name must not be empty"},
        {[](Dependency& d) { d.feature(""); }, "feature name must not be empty"},
        {[](Dependency& d) { d.registry(""); }, "registry authority must not be empty"},
    };
    // Compared after every row, so a setter that stored one argument before refusing another would
    // be caught.
    const DependencyRecord fresh = dependency.record();
    for (const auto& test : cases) {
        EXPECT_EQ(invalid_argument([&] { test.call(dependency); }), test.message);
        EXPECT_EQ(dependency.record(), fresh);
    }
    // The same checks win over an expired project; a valid call then reports the expiry.
    auto orphan = Project(valid_context()).dependency("y");
    // orphan outlives its project, which was a temporary destroyed at the end of the declaration
    // above.
    for (const auto& test : cases) {
        EXPECT_EQ(invalid_argument([&] { test.call(orphan); }), test.message);
    }
    // std::invalid_argument derives from std::logic_error, so the message is what tells an expired
    // project from a refused argument.
    EXPECT_EQ(thrown<std::logic_error>([&] { orphan.path("p"); }), kExpired);
    EXPECT_EQ(thrown<std::logic_error>([&] { orphan.build_dependency(); }), kExpired);
    // target() has the opposite order from the setters: the expiry is reported even though the
    // name is empty. The check of the name shows only on a live project, as in the last line of
    // this test.
    EXPECT_EQ(thrown<std::logic_error>([&] { (void)orphan.target(""); }), kExpired);
    EXPECT_EQ(thrown<std::logic_error>([&] { (void)orphan.record(); }), kExpired);
    EXPECT_EQ(invalid_argument([&] { (void)dependency.target(""); }), "exported target name must not be empty");
}

TEST(BuildModelDependency, RefusedBuilderKeepsTheEarlierOptions) {
    Project project(valid_context());
    auto dependency = project.dependency("x").native_builder({{"a", "1"}});
    // Repeating the same builder is refused like a change of builder, so a second call can neither
    // merge nor replace options.
    EXPECT_EQ(invalid_argument([&] {
                  dependency.native_builder({{"b", "2"}});
              }),
              "contradictory builder for dependency 'x'");
    // The builder is already set, yet the option name is what gets reported, because arguments are
    // checked before the record is looked at.
    EXPECT_EQ(invalid_argument([&] { dependency.cmake({{"", "2"}}); }), "CMake option name must not be empty");
    EXPECT_EQ(dependency.record().builder, "native");
    EXPECT_EQ(dependency.record().options, (OptionMap{{"a", "1"}}));
}

TEST(BuildModelDependency, FeaturesRegistryAndBuildFlag) {
    Project project(valid_context());
    auto dependency = project.dependency("openssl");
    // A repeated feature is dropped and the first position kept, while each registry() call
    // replaces the one before: "ssl" stays at the front once, and "b.example" remains.
    dependency.feature("ssl").feature("tls13").feature("ssl").registry("a.example").registry("b.example");
    dependency.build_dependency().build_dependency(false).build_dependency(true);
    EXPECT_EQ(dependency.record().features, (std::vector<std::string>{"ssl", "tls13"}));
    EXPECT_EQ(dependency.record().registry_authority, "b.example");
    EXPECT_TRUE(dependency.record().build_dependency);
    // None of the calls above chooses a source, so the kind is still none.
    EXPECT_EQ(dependency.record().kind, DependencySourceKind::none);
}

TEST(BuildModelDependency, ManifestPathsKeepRepeats) {
    Project project(valid_context());
    project.dependencies_file("deps.json");
    // Unlike a dependency name or a feature, a repeated manifest path is neither refused nor
    // dropped. The empty path that is refused next adds no entry.
    project.dependencies_file("deps.json");
    EXPECT_EQ(invalid_argument([&] { project.dependencies_file(""); }), "dependencies manifest path must not be empty");
    EXPECT_EQ(project.dependency_files(), (std::vector<std::string>{"deps.json", "deps.json"}));
}

// References from record() and dependencies() stay put while the list grows (checked by ASan).
TEST(BuildModelDependency, RecordReferencesSurviveGrowth) {
    Project project(valid_context());
    auto first = project.dependency("first").path("p");
    const DependencyRecord& record = first.record();
    const DependencyRecord* front = &project.dependencies().front();
    // A std::vector of records would move its elements several times during this loop and leave
    // record and front dangling, so the project has to keep its records in storage that grows
    // without moving them.
    for (int index = 0; index < 1000; ++index) project.dependency("dep" + std::to_string(index)).feature("f");
    EXPECT_EQ(&first.record(), &record);
    EXPECT_EQ(front, &record);
    EXPECT_EQ(record.name, "first");
    EXPECT_EQ(record.location, "p");
    // A change made through the handle shows through the reference taken earlier, so both lead to
    // one record.
    first.feature("late");
    EXPECT_EQ(record.features, std::vector<std::string>{"late"});
    // This is the last name the loop declared, so the duplicate check has to cover the list to its
    // end.
    EXPECT_EQ(invalid_argument([&] { project.dependency("dep999"); }), "duplicate dependency 'dep999'");
}

// Tests that set the environment must not run beside other threads; GoogleTest runs them on one.
TEST(BuildModelDependencyOption, ExactNameFirstThenUpperCase) {
    {
        // The variable name is the prefix followed by the option name as given; the upper-case
        // form is read only when that variable is not set.
        ScopedEnv exact("QEL_DEP_OPTION_jobs", "");
        ScopedEnv upper("QEL_DEP_OPTION_JOBS", "4");
        EXPECT_EQ(dependency_option("jobs"), "");  // set, even empty, wins
    }
    {
        ScopedEnv exact("QEL_DEP_OPTION_jobs", std::nullopt);
        ScopedEnv upper("QEL_DEP_OPTION_JOBS", "4");
        EXPECT_EQ(dependency_option("jobs"), "4");
        EXPECT_EQ(dependency_option("Jobs"), "4");
        EXPECT_EQ(dependency_option("JOBS"), "4");
    }
    ScopedEnv unset("QEL_DEP_OPTION_JOBS", std::nullopt);
    // An option that is not set gives the same empty text as one set to nothing, so callers cannot
    // tell the two apart.
    EXPECT_EQ(dependency_option("jobs"), "");
}

TEST(BuildModelDependencyOption, OnlyAsciiLettersAreUpperCased) {
    // The dot, the hyphen and the two bytes above 0x7F stay as they are while the letters around
    // them change, so the result does not depend on a locale.
    ScopedEnv dotted("QEL_DEP_OPTION_WITH.SSL-\xC3\xA9", "yes");
    EXPECT_EQ(dependency_option("with.ssl-\xC3\xA9"), "yes");
    ScopedEnv bare("QEL_DEP_OPTION_", "bare");
    EXPECT_EQ(dependency_option(""), "bare");
    // A name no variable can have is not read as another variable's.
    ScopedEnv other("QEL_DEP_OPTION_A", "x=1");
    // The length is passed so that the string keeps its NUL. Read as a C string, the name would
    // end after "a", and the upper-case lookup would find QEL_DEP_OPTION_A.
    EXPECT_EQ(dependency_option(std::string("a\0b", 3)), "");
    // The environment holds this variable as QEL_DEP_OPTION_A=x=1, so matching the name "A=x" as a
    // plain prefix would wrongly give "1".
    EXPECT_EQ(dependency_option("A=x"), "");
}

}  // namespace
