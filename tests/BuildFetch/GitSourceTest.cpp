// Git dependency sources against repositories the tests make with the real git, with wrapper and
// stub programs in front of it on PATH where a test has to watch or stop git.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Build/Package/GitSource.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/CapturedLog.hpp"
#include "support/Forked.hpp"
#include "support/ProcessFixture.hpp"
#include "support/ScopedCwd.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build;
using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;

// Serves a directory over plain HTTP on a kernel-chosen port and answers 401 to every request
// without Basic credentials "user:pw"; prints "<port> <pid>".
constexpr std::string_view kAuthServer = R"(import base64, http.server, os, sys
root = sys.argv[1]
expected = "Basic " + base64.b64encode(b"user:pw").decode()
class Guarded(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def log_message(self, *a): pass
    def do_GET(self):
        if self.headers.get("Authorization") != expected:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="r"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Guarded)
print(httpd.server_address[1], os.getpid(), flush=True)
httpd.serve_forever()
)";

bool has_error(const Zarn::Result::Result<MaterializedSource>& result, SystemErrorCode code, std::string_view message) {
    return !result && result.error().code == static_cast<int>(code) && result.error().message == message;
}

class BuildFetchGit : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = Platform::resolve_executable("git");
        if (!found) GTEST_SKIP() << "git is needed";
        real_git_ = *found;
        fs::create_directories(bin_dir());
        commit_ = make_repository(scratch_ / "repo");
    }

    // Runs the real git with a fixed identity and none of the variables that select a repository.
    std::string git(const fs::path& directory, std::vector<std::string> args) {
        Platform::ProcessRequest request;
        request.executable = real_git_;
        request.args = {"-C", directory.string()};
        request.args.insert(request.args.end(), args.begin(), args.end());
        request.env_set = {{"GIT_AUTHOR_NAME", "Test"},     {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                           {"GIT_COMMITTER_NAME", "Test"},  {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
                           {"GIT_CONFIG_NOSYSTEM", "1"}};
        request.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"};
        auto run = Platform::run_supervised(request);
        EXPECT_TRUE(run && Platform::run_succeeded(*run)) << fmt::format("git {}: {}", fmt::join(args, " "),
                                                                         run ? run->stderr_text : run.error().message);
        return run ? std::string(Zarn::Str::trim_ascii(run->stdout_text)) : std::string();
    }

    // A repository with one commit of one file; returns the commit.
    std::string make_repository(const fs::path& directory) {
        fs::create_directories(directory);
        git(directory, {"init", "-q"});
        ZarnTest::write_text(directory / "lib.cpp", "int answer() { return 42; }\n");
        git(directory, {"add", "lib.cpp"});
        git(directory, {"commit", "-q", "-m", "first"});
        return git(directory, {"rev-parse", "HEAD"});
    }

    // An executable script in the PATH directory of stubs and wrappers.
    void write_program(std::string_view name, std::string_view body) {
        const fs::path path = bin_dir() / name;
        ZarnTest::write_text(path, fmt::format("#!/bin/sh\n{}", body));
        fs::permissions(path, fs::perms::owner_all);
    }

    // A "git" in front of the real one that runs `before` (shell code) first.
    void wrap_git(std::string_view before) {
        write_program("git", fmt::format("{}\nexec '{}' \"$@\"\n", before, real_git_.string()));
    }

    // PATH with the stubs first and the system's programs after them.
    [[nodiscard]] std::string stubs_then_system_path() const {
        const char* path = std::getenv("PATH");
        return bin_dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    }

    [[nodiscard]] DependencyRecord dependency(std::string name, std::string location, std::string revision) const {
        DependencyRecord record;
        record.name = std::move(name);
        record.kind = DependencySourceKind::git;
        record.location = std::move(location);
        record.revision = std::move(revision);
        return record;
    }

    [[nodiscard]] FetchOptions options(bool offline = false) const {
        return FetchOptions{.cache_root = cache(), .project_root = scratch_ / "project", .offline = offline};
    }

    [[nodiscard]] fs::path cache() const { return scratch_ / "cache"; }
    [[nodiscard]] fs::path bin_dir() const { return scratch_ / "bin"; }
    [[nodiscard]] fs::path checkout_of(std::string_view key) const { return cache() / "git" / key; }

    // The stage directories left in the cache.
    [[nodiscard]] std::vector<std::string> stages() const {
        if (!fs::is_directory(cache() / "git")) return {};
        return ZarnTest::names_containing(cache() / "git", ".stage");
    }

    ZarnTest::ScratchDir scratch_{"zarn_git_fetch_"};
    fs::path real_git_;
    std::string commit_;
};

TEST_F(BuildFetchGit, ClonesOnceThenServesTheVerifiedCheckoutOfflineWithoutGit) {
    ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
    const auto first = materialize_dependency_source(dependency("my.lib/x", (scratch_ / "repo").string(), commit_),
                                                     options());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const fs::path root = checkout_of("my_lib_x_" + commit_);
    EXPECT_EQ(first->name, "my.lib/x");
    EXPECT_EQ(first->root, root);
    EXPECT_EQ(first->revision, commit_);
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(ZarnTest::read_text(root / ".qel_verified_rev"), commit_ + "\n");
    EXPECT_EQ(ZarnTest::mode_of(root / ".qel_verified_rev") & 0777, 0644u);
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), commit_);
    EXPECT_EQ(ZarnTest::read_text(root / "lib.cpp"), "int answer() { return 42; }\n");
    EXPECT_TRUE(fs::is_regular_file(cache() / "locks" / ("git_" + commit_ + ".lock")));
    EXPECT_TRUE(stages().empty());

    // Same name and commit from another location: the location is no part of the key.
    const ZarnTest::ScopedEnv no_git("PATH", bin_dir().string());
    const auto again = materialize_dependency_source(
        dependency("my.lib/x", "https://example.invalid/x.git", commit_), options(true));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->root, root);
    EXPECT_TRUE(again->reused);
    const std::vector<std::string> expected_log{
        fmt::format("Fetching git dependency 'my.lib/x' from {} @ {}...", (scratch_ / "repo").string(),
                    commit_.substr(0, 12)),
        fmt::format("Using cached git dependency 'my.lib/x' @ {}", commit_.substr(0, 12))};
    EXPECT_EQ(log.messages("Fetch"), expected_log);
}

TEST_F(BuildFetchGit, FailuresLeaveNoStageAndNoMarker) {
    // What git itself says about a repository that is not there, to compare with the error.
    Platform::ProcessRequest probe;
    probe.executable = real_git_;
    probe.args = {"clone", "--no-checkout", "--", "/nonexistent/x", (scratch_ / "probe").string()};
    probe.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
    const auto probed = Platform::run_supervised(probe);
    ASSERT_TRUE(probed.has_value());

    const std::string upper = Zarn::Str::to_upper_ascii(commit_);
    const std::string offline_location = "https://example.invalid/x.git";
    struct Case {
        std::string location;
        std::string revision;
        bool offline;
        SystemErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {(scratch_ / "repo").string(), upper, false, SystemErrorCode::InvalidArgument,
         "git checkout HEAD mismatch for 'my.lib/x': expected " + upper},
        {(scratch_ / "repo").string(), "abc", false, SystemErrorCode::InvalidArgument,
         "Commit must contain an exact 40-digit hexadecimal Git SHA"},
        {offline_location, commit_, true, SystemErrorCode::NotFound,
         fmt::format("offline mode: git dependency 'my.lib/x' ({}@{}) is not cached", offline_location, commit_)},
        {"/nonexistent/x", commit_, false, SystemErrorCode::IoError,
         "git failed for '/nonexistent/x': " + probed->stderr_text},
        {"http://user:pw@127.0.0.1:1/r.git", commit_, true, SystemErrorCode::NotFound,
         fmt::format("offline mode: git dependency 'my.lib/x' (http://<redacted>@127.0.0.1:1/r.git@{}) is not cached",
                     commit_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location + " @ " + c.revision);
        ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
        const auto result = materialize_dependency_source(dependency("my.lib/x", c.location, c.revision),
                                                          options(c.offline));
        EXPECT_TRUE(has_error(result, c.code, c.message)) << (result ? "succeeded" : result.error().message);
        EXPECT_TRUE(stages().empty());
        EXPECT_FALSE(fs::exists(checkout_of("my_lib_x_" + c.revision)));
        if (c.offline) {
            const std::string fetching = fmt::format("Fetching git dependency 'my.lib/x' from {} @ {}...",
                                                     c.location.starts_with("http://user")
                                                         ? std::string("http://<redacted>@127.0.0.1:1/r.git")
                                                         : c.location,
                                                     c.revision.substr(0, 12));
            EXPECT_EQ(log.messages("Fetch"), std::vector<std::string>{fetching});
        }
    }
}

TEST_F(BuildFetchGit, ZarnLibraryComesFromTheOverrideDirectoryOnlyWhenItNamesOne) {
    fs::create_directories(scratch_ / "project" / "zarn-src");
    const ZarnTest::ScopedEnv override_dir("QEL_ZARN_SOURCE_DIR", "zarn-src/../zarn-src");
    {
        ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
        const auto served = materialize_dependency_source(dependency("ZarnLibrary", "/nonexistent/x", commit_),
                                                          options(true));
        ASSERT_TRUE(served.has_value()) << served.error().message;
        const fs::path canonical = fs::canonical(scratch_ / "project" / "zarn-src");
        EXPECT_EQ(served->root, canonical);
        EXPECT_EQ(served->revision, commit_ + "-local");
        EXPECT_TRUE(served->reused);
        EXPECT_EQ(log.messages("Fetch"),
                  std::vector<std::string>{"Using QEL_ZARN_SOURCE_DIR override for 'ZarnLibrary': " + canonical.string()});
        EXPECT_FALSE(fs::exists(cache() / "git"));
    }

    // Another case of the name, or a variable naming nothing: the ordinary checkout, no override message.
    struct Case {
        std::string name;
        std::string variable;
        std::string key;
    };
    const std::vector<Case> cases{{"zarnlibrary", "zarn-src", "zarnlibrary_"},
                                  {"ZarnLibrary", "missing-dir", "ZarnLibrary_"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.variable);
        const ZarnTest::ScopedEnv variable("QEL_ZARN_SOURCE_DIR", c.variable);
        ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
        const auto checked_out = materialize_dependency_source(
            dependency(c.name, (scratch_ / "repo").string(), commit_), options());
        ASSERT_TRUE(checked_out.has_value()) << checked_out.error().message;
        EXPECT_EQ(checked_out->root, checkout_of(c.key + commit_));
        EXPECT_EQ(checked_out->revision, commit_);
        for (const auto& message : log.messages("Fetch")) EXPECT_FALSE(message.starts_with("Using QEL_ZARN_SOURCE_DIR"));
    }
}

TEST_F(BuildFetchGit, RepositoryVariablesOfTheCallerDoNotReachGit) {
    const fs::path other = scratch_ / "other";
    make_repository(other);
    auto fingerprint = [&other] {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(other)) {
            all += entry.path().string() + "\n";
            if (entry.is_regular_file()) all += ZarnTest::read_text(entry.path());
        }
        return all;
    };
    const std::string before = fingerprint();
    {
        const ZarnTest::ScopedEnv dir("GIT_DIR", (other / ".git").string());
        const ZarnTest::ScopedEnv work_tree("GIT_WORK_TREE", other.string());
        const ZarnTest::ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
        const ZarnTest::ScopedEnv objects("GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string());
        const auto result = materialize_dependency_source(dependency("x", (scratch_ / "repo").string(), commit_),
                                                          options());
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->reused);
    }
    EXPECT_EQ(git(checkout_of("x_" + commit_), {"rev-parse", "HEAD"}), commit_);
    EXPECT_EQ(fingerprint(), before);
}

}  // namespace
