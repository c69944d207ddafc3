// Tests of the freshness check: which changes to a captured project make its snapshot stale.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildSnapshot/SnapshotTestSupport.hpp"
#include "Zarn/Build/Snapshot/Snapshot.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Snapshot;
using namespace ZarnTest::Snapshot;

// A project with files and a link in "src", a root that does not exist yet, a header found in the
// second of two search directories and one input outside the project.
class FreshProject {
  public:
    // Captures the project once; the tests then change the files on disk and compare them with the
    // stored snapshot. A failed capture is reported here and leaves the snapshot empty.
    FreshProject() {
        make_file(root() / "src/a.c", kHello);
        make_file(root() / "src/b.c", "b");
        fs::create_symlink("a.c", root() / "src/alias.c");
        make_file(root() / "inc2/x.h", "header");
        // "inc1" exists but holds no x.h, so the lookup matches in "inc2". A header put into
        // "inc1" later would win the same lookup.
        fs::create_directories(root() / "inc1");
        make_file(outside() / "e.h", "external");
        options_.project_root = root();
        // The external input "../outside/e.h" leads out of the project, so its directory is
        // declared as a further root.
        options_.extra_roots = {outside()};
        // Nothing is materialized and no store root is set: these tests need the recorded digests
        // and names, not copies of the files.
        options_.materialize = false;
        auto captured = capture_snapshot(options_, {"../outside/e.h"}, {"src", "later"}, {{{"inc1", "inc2"}, "x.h"}});
        EXPECT_TRUE(captured) << error_text(captured.error());
        if (captured) snapshot_ = std::move(*captured);
    }

    [[nodiscard]] fs::path root() const { return dirs_.project(); }
    [[nodiscard]] fs::path outside() const { return dirs_.base() / "outside"; }
    [[nodiscard]] fs::path base() const { return dirs_.base(); }
    [[nodiscard]] const InputSnapshot& snapshot() const { return snapshot_; }
    [[nodiscard]] const SnapshotOptions& options() const { return options_; }

  private:
    ProjectDirs dirs_;
    SnapshotOptions options_;
    InputSnapshot snapshot_;
};

// Each case gets a project of its own, so no change affects the next verdict.
TEST(BuildSnapshotFreshness, ChangesAndTheirVerdicts) {
    struct Case {
        const char* change;
        std::function<void(const FreshProject&)> apply;
        bool fresh;
    };
    // File times, modes, excluded names and the external file leave the snapshot fresh; contents,
    // names and links in the walked roots make it stale. Changing "b" to "c" keeps the size at one
    // byte, so comparing sizes would not be enough.
    const std::vector<Case> cases = {
        {"none", [](const FreshProject&) {}, true},
        {"touch", [](const FreshProject& p) { ::utime((p.root() / "src/a.c").c_str(), nullptr); }, true},
        {"chmod only", [](const FreshProject& p) { ::chmod((p.root() / "src/a.c").c_str(), 0700); }, true},
        {"new excluded name", [](const FreshProject& p) { make_file(p.root() / "src/id.pem", "k"); }, true},
        {"external file changed", [](const FreshProject& p) { make_file(p.outside() / "e.h", "other"); }, true},
        {"missing root created empty", [](const FreshProject& p) { fs::create_directory(p.root() / "later"); }, true},
        {"one byte changed", [](const FreshProject& p) { make_file(p.root() / "src/a.c", "hello world!"); }, false},
        {"same size, other bytes", [](const FreshProject& p) { make_file(p.root() / "src/b.c", "c"); }, false},
        {"file added", [](const FreshProject& p) { make_file(p.root() / "src/c.c", "c"); }, false},
        {"file removed", [](const FreshProject& p) { fs::remove(p.root() / "src/b.c"); }, false},
        {"missing root created with a file", [](const FreshProject& p) { make_file(p.root() / "later/f", "f"); },
         false},
        {"link retargeted",
         [](const FreshProject& p) {
             // Both "a.c" and "./a.c" lead to the same file, so the verdict rests on the text of
             // the link and not on what it reaches.
             fs::remove(p.root() / "src/alias.c");
             fs::create_symlink("./a.c", p.root() / "src/alias.c");
         },
         false},
        {"root replaced by a link to a copy",
         [](const FreshProject& p) {
             // Every path below "src" still gives the same bytes through the new link, yet the
             // snapshot is stale because the root itself is no longer a directory.
             fs::rename(p.root() / "src", p.root() / "copy");
             fs::create_directory_symlink("copy", p.root() / "src");
         },
         false},
        {"header in an earlier directory", [](const FreshProject& p) { make_file(p.root() / "inc1/x.h", "new"); },
         false},
    };
    for (const Case& c : cases) {
        const FreshProject project;
        c.apply(project);
        const auto fresh = is_snapshot_fresh(project.snapshot(), project.options());
        // An error is kept apart from a verdict: the outer result says whether the check could
        // run, the inner bool whether the snapshot is fresh.
        ASSERT_TRUE(fresh) << c.change << ": " << error_text(fresh.error());
        EXPECT_EQ(*fresh, c.fresh) << c.change;
    }
}

TEST(BuildSnapshotFreshness, AnEmptySnapshotIsFresh) {
    // With no entries, directories or lookups there is nothing to compare, so even options without
    // a project root give a verdict.
    const auto fresh = is_snapshot_fresh(InputSnapshot{}, SnapshotOptions{});
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(*fresh);
}

TEST(BuildSnapshotFreshness, HashingFaultsErrOnFilesAndStaleOnLinkTargets) {
    const FreshProject project;
    using namespace Zarn::Crypto;
    InputSnapshot only_file = project.snapshot();
    // Only the entries are thinned out; the recorded directories and lookups stay in both copies.
    // One keeps a file and the other a link, so the two outcomes can be told apart.
    std::erase_if(only_file.entries, [](const auto& item) { return item.first != "src/a.c"; });
    InputSnapshot only_link = project.snapshot();
    std::erase_if(only_link.entries, [](const auto& item) { return item.first != "src/alias.c"; });

    // Installed after the project was captured, because capturing hashes too. It stays in force
    // for both checks below.
    ScopedFaultGuard guard({FaultOperation::AnyOperation, CryptoErrorCode::BackendFailure, 0});
    const auto file_check = is_snapshot_fresh(only_file, project.options());
    ASSERT_FALSE(file_check);
    // A file that cannot be hashed gives no verdict, and the crypto error reaches the caller with
    // its own domain.
    EXPECT_EQ(file_check.error().domain, Zarn::Result::kCryptoDomain);
    const auto link_check = is_snapshot_fresh(only_link, project.options());
    ASSERT_TRUE(link_check) << error_text(link_check.error());
    // For a link target the same fault counts as a difference: the check succeeds and reports
    // stale.
    EXPECT_FALSE(*link_check);
}

}  // namespace
