/*
 * Checks what depends_on and link write into a target's record, and which error wins when several
 * apply. The tests declare through handles and read the records back, so a refused call is also
 * shown to add nothing. Unusable handles come in three forms: from another live project, from a
 * destroyed project, and with a position beyond the lists of a shared ProjectState. Combining them
 * with a bad visibility shows the order of the checks: expiry, then the owning project, then
 * visibility.
 */
#include <gtest/gtest.h>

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

// Refused as "unknown visibility" when nothing else is wrong; next to a bad handle, the message
// tells which check came first.
const auto kUnknownVisibility = static_cast<Visibility>(9);

TEST(BuildModelLinks, PrerequisitesOnceLinksAsOftenAsDeclared) {
    Project project(valid_context());
    auto app = project.executable("app");
    auto core = project.static_library("core");
    // The repeated core is dropped and the order of first mention stays, giving core, app. A
    // target may name itself here.
    app.depends_on(core).depends_on(core).depends_on(app);
    // Links are not merged: three calls give three records, even for the two that are equal.
    app.link(core, Visibility::public_).link(core, Visibility::public_).link(core, Visibility::interface);
    EXPECT_EQ(app.record().prerequisites, (std::vector<std::string>{"core", "app"}));
    const LinkRecord public_core{LinkKind::local, "core", "", Visibility::public_};
    EXPECT_EQ(app.record().links, (std::vector<LinkRecord>{
                                      public_core, public_core, {LinkKind::local, "core", "", Visibility::interface}}));
    EXPECT_TRUE(core.record().links.empty());  // neither adds to the other target
    EXPECT_TRUE(core.record().prerequisites.empty());
}

TEST(BuildModelLinks, ImportedLinkNamesTheDependency) {
    Project project(valid_context());
    auto zlib = project.dependency("zlib");
    auto app = project.executable("app");
    app.link(zlib.target("z"), Visibility::public_).link(zlib.target("z"), Visibility::private_);
    EXPECT_EQ(app.record().links, (std::vector<LinkRecord>{{LinkKind::imported, "z", "zlib", Visibility::public_},
                                                           {LinkKind::imported, "z", "zlib", Visibility::private_}}));
    // The handle is good, so the visibility is the sole reason for refusal, and the two earlier
    // links remain.
    EXPECT_EQ(invalid_argument([&] { app.link(zlib.target("z"), kUnknownVisibility); }), "unknown visibility");
    EXPECT_EQ(app.record().links.size(), 2u);
}

TEST(BuildModelLinks, HandlesOfAnotherProjectAreRefused) {
    Project project(valid_context());
    Project other(valid_context());
    auto app = project.executable("app");
    auto foreign = other.executable("lib");
    auto foreign_dependency = other.dependency("zlib");
    EXPECT_EQ(invalid_argument([&] { app.depends_on(foreign); }), "cannot depend on a target from another Project");
    EXPECT_EQ(invalid_argument([&] { app.link(foreign, Visibility::public_); }),
              "cannot link a target from another Project");
    // Both the handle and the visibility are wrong; the handle is reported.
    EXPECT_EQ(invalid_argument([&] { app.link(foreign, kUnknownVisibility); }),
              "cannot link a target from another Project");
    EXPECT_EQ(invalid_argument([&] { app.link(foreign_dependency.target("z"), kUnknownVisibility); }),
              "cannot link an imported target from another Project");
    // A target linked to itself passes the ownership check, so the visibility is reached.
    EXPECT_EQ(invalid_argument([&] { app.link(app, kUnknownVisibility); }), "unknown visibility");
    EXPECT_TRUE(app.record().links.empty());
    EXPECT_TRUE(app.record().prerequisites.empty());
}

TEST(BuildModelLinks, ExpiredProjectsAreReportedFirst) {
    Project project(valid_context());
    auto app = project.executable("app");
    // The optional lets the test end the project's life at a chosen point while its handles live
    // on.
    std::optional<Project> gone(valid_context());
    auto orphan = gone->executable("lib");
    auto orphan_import = gone->dependency("zlib").target("z");
    gone.reset();
    EXPECT_EQ(thrown<std::logic_error>([&] { app.depends_on(orphan); }), kExpired);
    EXPECT_EQ(thrown<std::logic_error>([&] { app.link(orphan, kUnknownVisibility); }), kExpired);
    EXPECT_EQ(thrown<std::logic_error>([&] { app.link(orphan_import, Visibility::public_); }), kExpired);
    // Expiry is found on either side: above in the argument, here in the handle that receives the
    // call.
    EXPECT_EQ(thrown<std::logic_error>([&] { orphan.depends_on(app); }), kExpired);
    EXPECT_TRUE(app.record().links.empty());
}

// Positions come only from the project; forged ones are refused rather than read past the lists.
TEST(BuildModelLinks, PositionsOutsideTheListsAreRefused) {
    const auto state = std::make_shared<detail::ProjectState>(valid_context());
    // Makes position 0 valid. Position 5 of the targets and position 7 of the empty dependency
    // list are not.
    state->targets.emplace_back().name = "app";
    Target app(state, 0);
    const Target stray(state, 5);
    const ImportedTarget unchecked = Dependency(state, 7).target("z");  // target() reads no position
    // All handles share one live state, so the expiry and ownership checks have nothing to object
    // to and the position itself is what fails.
    EXPECT_THROW(app.depends_on(stray), std::out_of_range);
    EXPECT_THROW(app.link(stray, Visibility::public_), std::out_of_range);
    EXPECT_THROW(app.link(unchecked, Visibility::public_), std::out_of_range);
    EXPECT_TRUE(state->targets.front().links.empty());
    EXPECT_TRUE(state->targets.front().prerequisites.empty());
}

}  // namespace
