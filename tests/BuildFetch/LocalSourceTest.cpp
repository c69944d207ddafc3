// Local path dependencies: used where they lie, identified by a snapshot of their sources.
#include <gtest/gtest.h>

#include <string>

#include "FetchFixtures.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;
using ZarnTest::path_dependency;

// The constructor builds a small library on disk for each test, so edits made to it in one test
// never reach another.
class BuildFetchLocal : public ::testing::Test {
  protected:
    BuildFetchLocal() {
        fs::create_directories(library / "src");
        ZarnTest::write_text(library / "src/lib.c", "int f(void) { return 1; }\n");
        ZarnTest::write_text(library / "include.h", "int f(void);\n");
        // The link target already exists here, because creating library/src also created
        // scratch/project above it.
        fs::create_directory_symlink(scratch / "project", scratch / "linked");
    }

    // Reached through a link, so the canonical root differs from the path as given.
    [[nodiscard]] FetchOptions options() const {
        return {.cache_root = scratch / "cache", .project_root = scratch / "linked", .offline = true};
    }

    // On failure this records a non-fatal failure and returns an empty string, so the calling test
    // continues. The error is read only when the expectation fails, since gtest evaluates the
    // streamed text just in that case.
    [[nodiscard]] std::string revision_of(const std::string& location) const {
        auto source = materialize_dependency_source(path_dependency(location), options());
        EXPECT_TRUE(source.has_value()) << source.error().message;
        return source ? source->revision : std::string();
    }

    ZarnTest::ScratchDir scratch{"zarn_fetch_local_"};
    // Must stay declared after scratch: members are initialised in declaration order and this path
    // is built from it.
    fs::path library = scratch / "project/vendor/lib";
};

TEST_F(BuildFetchLocal, RelativePathResolvesToTheCanonicalDirectoryAndItsSnapshot) {
    auto source = materialize_dependency_source(path_dependency("vendor/./lib"), options());
    ASSERT_TRUE(source.has_value()) << source.error().message;
    EXPECT_EQ(source->name, "x");
    EXPECT_EQ(source->root, fs::canonical(library));
    // True even on the first call, with an empty cache.
    EXPECT_TRUE(source->reused);
    ASSERT_EQ(source->revision.size(), 64u);
    EXPECT_EQ(source->revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(revision_of(library.string()), source->revision);  // absolute: used as it is

    // Build outputs and tool files are not sources.
    fs::create_directories(library / "build");
    ZarnTest::write_text(library / "build/out.o", "object");
    ZarnTest::write_text(library / "compile_commands.json", "[]");
    EXPECT_EQ(revision_of("vendor/lib"), source->revision);

    // The new text has the same length as the old one, so a snapshot built from file names and
    // sizes alone would miss this change.
    ZarnTest::write_text(library / "src/lib.c", "int f(void) { return 2; }\n");
    EXPECT_NE(revision_of("vendor/lib"), source->revision);
}

TEST_F(BuildFetchLocal, MissingOrNonDirectoryLocationIsNotFound) {
    // The first location has nothing behind it, the second is an existing regular file; both must
    // give the same code and the same message.
    for (const std::string location : {"vendor/none", "vendor/lib/include.h"}) {
        SCOPED_TRACE(location);
        auto source = materialize_dependency_source(path_dependency(location), options());
        ASSERT_FALSE(source.has_value());
        EXPECT_EQ(source.error().code, static_cast<int>(SystemErrorCode::NotFound));
        EXPECT_EQ(source.error().message, "local path dependency 'x' at '" + location + "' does not exist");
    }
}

}  // namespace
