/*
 * Checks how source sets are built and how targets collect them. A set turns texts into records of
 * a kind and a path or pattern, refusing empty texts; a target then appends those records in call
 * order, and module_sources changes the kind of plain files on the way. The project's glob is
 * compared with the set's own factory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;

TEST(BuildModelSources, SetsCheckTheirTexts) {
    // A good first path does not hide an empty one after it.
    EXPECT_EQ(invalid_argument([] { SourceSet{"a.cpp", ""}; }), "source path must not be empty");
    EXPECT_EQ(invalid_argument([] { (void)SourceSet::file(""); }), "source path must not be empty");
    EXPECT_EQ(invalid_argument([] { (void)SourceSet::glob(""); }), "glob pattern must not be empty");
    EXPECT_EQ(invalid_argument([] { (void)SourceSet::module_interface(""); }),
              "module interface path must not be empty");
    EXPECT_EQ(invalid_argument([] { (void)SourceSet::module_partition(""); }),
              "module partition path must not be empty");
    EXPECT_EQ(invalid_argument([] { (void)SourceSet::header_unit(""); }), "header unit path must not be empty");

    // An empty set is valid; only empty texts inside a set are refused.
    EXPECT_TRUE(SourceSet{}.records().empty());
    // A single space counts as a path and is kept untrimmed.
    const std::vector<SourceRecord> files{{SourceKind::file, "a.cpp"}, {SourceKind::file, " "}};
    EXPECT_EQ((SourceSet{"a.cpp", " "}).records(), files);
    const std::vector<SourceRecord> partition{{SourceKind::module_partition, "m:p"}};
    EXPECT_EQ(SourceSet::module_partition("m:p").records(), partition);
}

TEST(BuildModelSources, TargetsTakeSets) {
    Project project(BuildModelTesting::valid_context());
    auto app = project.executable("app");
    const SourceSet two{"a.cpp", "b.cpp"};
    // The one set goes in three times. Through module_sources its plain files become module
    // interfaces, through sources they stay files, so the set itself is not altered by the first
    // use. Globs, partitions and header units keep their kind in either call.
    app.sources(SourceSet{})
        .module_sources(two)
        .module_sources(SourceSet::glob("src/*.cppm"))
        .module_sources(SourceSet::module_partition("m:p"))
        .module_sources(SourceSet::header_unit("h.hpp"))
        .sources(SourceSet::module_interface("m"))
        .sources(two)
        .sources(two)
        .header_unit("<vector>");
    // Eleven records: the empty set adds none, each use of the pair adds two, and the other five
    // calls add one each. Repeated files are not merged.
    const std::vector<SourceRecord> expected{
        {SourceKind::module_interface, "a.cpp"},
        {SourceKind::module_interface, "b.cpp"},
        {SourceKind::glob, "src/*.cppm"},
        {SourceKind::module_partition, "m:p"},
        {SourceKind::header_unit, "h.hpp"},
        {SourceKind::module_interface, "m"},
        {SourceKind::file, "a.cpp"},
        {SourceKind::file, "b.cpp"},
        {SourceKind::file, "a.cpp"},
        {SourceKind::file, "b.cpp"},
        {SourceKind::header_unit, "<vector>"},
    };
    EXPECT_EQ(app.record().sources, expected);
    EXPECT_EQ(invalid_argument([&] { app.header_unit(""); }), "header unit path must not be empty");
    EXPECT_EQ(app.record().sources, expected);

    // This sets a flag and adds no records, so calling it twice has the same effect as once.
    app.conventional_sources().conventional_sources();
    EXPECT_TRUE(app.record().use_conventional_sources);
    EXPECT_EQ(app.record().sources, expected);
}

TEST(BuildModelSources, ProjectGlob) {
    Project project(BuildModelTesting::valid_context());
    EXPECT_EQ(invalid_argument([&] { (void)project.glob(""); }), "glob pattern must not be empty");
    EXPECT_EQ(project.glob("src/*.c"), SourceSet::glob("src/*.c"));
    // Making a glob through the project only returns a set; it creates no target.
    EXPECT_TRUE(project.targets().empty());
}

}  // namespace
