// Git dependency sources against repositories the tests make with the real git, with wrapper and
// stub programs in front of it on PATH where a test has to watch or stop git.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Build/Package/FetchProgram.hpp"
#include "Build/Package/GitSource.hpp"
#include "FetchFixtures.hpp"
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

// A forked copy of this process materialising one dependency; it writes "fetched <root>",
// "reused <root>" or "error <message>" to its pipe.
struct Materializer {
    pid_t pid = -1;
    int read_fd = -1;
};

Materializer start_materializer(const DependencyRecord& record, const FetchOptions& options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto result = materialize_dependency_source(record, options);
        const std::string line =
            result ? fmt::format("{} {}", result->reused ? "reused" : "fetched", result->root.string())
                   : "error " + result.error().message;
        const bool written = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(result && written ? 0 : 1);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// What a materializer reported, once it has ended with status 0.
std::string finish(const Materializer& materializer) {
    std::string output;
    const int status = ZarnTest::collect_child(materializer.pid, materializer.read_fd, output);
    return status == 0 ? output : fmt::format("status {}: {}", status, output);
}

// A FIFO opened for reading and writing, so that neither end ever waits for the other to open.
class Fifo {
  public:
    explicit Fifo(const fs::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] std::string read_line() const { return ZarnTest::read_line(fd_); }
    void write(std::string_view text) const {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

  private:
    fs::path path_;
    int fd_ = -1;
};

// Whether some process waits in /proc/locks for the lock on the file with this inode.
bool has_lock_waiter(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string inode_field = fmt::format(":{} ", inode);
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find(" -> ") != std::string::npos && line.find(inode_field) != std::string::npos) return true;
    }
    return false;
}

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
        request.env_set = {{"GIT_AUTHOR_NAME", "Test"},
                           {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                           {"GIT_COMMITTER_NAME", "Test"},
                           {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
                           {"GIT_CONFIG_NOSYSTEM", "1"}};
        request.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"};
        auto run = Platform::run_supervised(request);
        EXPECT_TRUE(run && Platform::run_succeeded(*run))
            << fmt::format("git {}: {}", fmt::join(args, " "), run ? run->stderr_text : run.error().message);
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
    const auto first =
        materialize_dependency_source(dependency("my.lib/x", (scratch_ / "repo").string(), commit_), options());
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
    const auto again =
        materialize_dependency_source(dependency("my.lib/x", "https://example.invalid/x.git", commit_), options(true));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->root, root);
    EXPECT_TRUE(again->reused);
    const std::vector<std::string> expected_log{
        fmt::format("Fetching git dependency 'my.lib/x' from {} @ {}...", (scratch_ / "repo").string(),
                    commit_.substr(0, 12)),
        fmt::format("Using cached git dependency 'my.lib/x' @ {}", commit_.substr(0, 12))};
    EXPECT_EQ(log.messages("Fetch"), expected_log);
}

TEST_F(BuildFetchGit, OfflineClonesFromLocalLocations) {
    const ZarnTest::ScopedCwd in_scratch(scratch_.path());
    const std::vector<std::pair<std::string, std::string>> cases{{"url", "file://" + (scratch_ / "repo").string()},
                                                                 {"absolute", (scratch_ / "repo").string()},
                                                                 {"relative", "repo"}};
    for (const auto& [name, location] : cases) {
        SCOPED_TRACE(location);
        const auto result = materialize_dependency_source(dependency(name, location, commit_), options(true));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->reused);
        EXPECT_EQ(git(result->root, {"rev-parse", "HEAD"}), commit_);
    }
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
        const auto result =
            materialize_dependency_source(dependency("my.lib/x", c.location, c.revision), options(c.offline));
        EXPECT_TRUE(has_error(result, c.code, c.message)) << (result ? "succeeded" : result.error().message);
        EXPECT_TRUE(stages().empty());
        EXPECT_FALSE(fs::exists(checkout_of("my_lib_x_" + c.revision)));
        if (c.offline) {
            const std::string fetching = fmt::format(
                "Fetching git dependency 'my.lib/x' from {} @ {}...",
                c.location.starts_with("http://user") ? std::string("http://<redacted>@127.0.0.1:1/r.git") : c.location,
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
        const auto served =
            materialize_dependency_source(dependency("ZarnLibrary", "/nonexistent/x", commit_), options(true));
        ASSERT_TRUE(served.has_value()) << served.error().message;
        const fs::path canonical = fs::canonical(scratch_ / "project" / "zarn-src");
        EXPECT_EQ(served->root, canonical);
        EXPECT_EQ(served->revision, commit_ + "-local");
        EXPECT_TRUE(served->reused);
        EXPECT_EQ(
            log.messages("Fetch"),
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
        const auto checked_out =
            materialize_dependency_source(dependency(c.name, (scratch_ / "repo").string(), commit_), options());
        ASSERT_TRUE(checked_out.has_value()) << checked_out.error().message;
        EXPECT_EQ(checked_out->root, checkout_of(c.key + commit_));
        EXPECT_EQ(checked_out->revision, commit_);
        for (const auto& message : log.messages("Fetch"))
            EXPECT_FALSE(message.starts_with("Using QEL_ZARN_SOURCE_DIR"));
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
        const auto result =
            materialize_dependency_source(dependency("x", (scratch_ / "repo").string(), commit_), options());
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->reused);
    }
    EXPECT_EQ(git(checkout_of("x_" + commit_), {"rev-parse", "HEAD"}), commit_);
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(BuildFetchGit, CredentialsReachGitOnlyThroughAPrivateFile) {
    if (!Platform::resolve_executable("python3")) GTEST_SKIP() << "python3 is needed";
    const fs::path served = scratch_ / "www";
    fs::create_directories(served);
    git(scratch_.path(), {"clone", "-q", "--bare", (scratch_ / "repo").string(), (served / "r.git").string()});
    git(served / "r.git", {"update-server-info"});
    ZarnTest::write_text(scratch_ / "server.py", kAuthServer);
    const std::string command = fmt::format("python3 '{}' '{}'", (scratch_ / "server.py").string(), served.string());
    FILE* server = ::popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    int server_pid = 0;
    const bool started = std::fscanf(server, "%d %d", &port, &server_pid) == 2;
    const auto stop_server = [&] {
        if (server_pid > 0) ::kill(server_pid, SIGTERM);
        ::pclose(server);
    };
    if (!started) {
        stop_server();
        FAIL() << "the server did not start";
    }

    // The wrapper records every argument and the modes of what lies in the temporary directory,
    // whose quote the credential helper's command has to survive.
    const fs::path tmp = scratch_ / "tmp'dir";
    fs::create_directories(tmp);
    wrap_git(
        fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}/args'; done\n"
                    "find \"$TMPDIR\" -mindepth 1 -printf '%m %P\\n' >> '{0}/modes'",
                    scratch_.path().string()));
    ZarnTest::write_text(scratch_ / "gitconfig",
                         fmt::format("[credential]\n\thelper = store --file {}\n", (scratch_ / "stored").string()));
    const ZarnTest::ScopedEnv path("PATH", stubs_then_system_path());
    const ZarnTest::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const ZarnTest::ScopedEnv global("GIT_CONFIG_GLOBAL", (scratch_ / "gitconfig").string());
    const std::string plain = fmt::format("http://127.0.0.1:{}/r.git", port);
    const std::string with_credentials = fmt::format("http://user:pw@127.0.0.1:{}/r.git", port);

    const auto refused = materialize_dependency_source(dependency("r", plain, commit_), options());
    ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
    const auto fetched = materialize_dependency_source(dependency("r", with_credentials, commit_), options());
    stop_server();

    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(fmt::format("git failed for '{}': ", plain)));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_FALSE(fetched->reused);
    EXPECT_EQ(git(fetched->root, {"rev-parse", "HEAD"}), commit_);
    EXPECT_EQ(git(fetched->root, {"config", "remote.origin.url"}), plain);
    EXPECT_EQ(ZarnTest::read_text(fetched->root / ".git" / "config").find("pw"), std::string::npos);
    EXPECT_EQ(log.messages("Fetch"),
              std::vector<std::string>{
                  fmt::format("Fetching git dependency 'r' from http://<redacted>@127.0.0.1:{}/r.git @ {}...", port,
                              commit_.substr(0, 12))});

    const std::string args = ZarnTest::read_text(scratch_ / "args");
    EXPECT_EQ(args.find("user:pw"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + plain + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\ncredential.helper=\n"), std::string::npos) << args;
    // While git ran, the credentials lay in a 0600 file in a 0700 directory; now nothing is left,
    // and the inherited helper stored nothing.
    const std::string modes = ZarnTest::read_text(scratch_ / "modes");
    EXPECT_TRUE(modes.starts_with("700 zarn_git_")) << modes;
    EXPECT_NE(modes.find("/credentials\n"), std::string::npos) << modes;
    std::istringstream lines(modes);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("/credentials")) {
            EXPECT_TRUE(line.starts_with("600 ")) << line;
        }
    }
    EXPECT_TRUE(ZarnTest::list_names(tmp).empty());
    EXPECT_FALSE(fs::exists(scratch_ / "stored"));
}

TEST_F(BuildFetchGit, AnSshLocationReachesGitVerbatim) {
    // An "ssh" in front of git's transport: it records its arguments, then runs the remote command
    // (git-upload-pack '<path>') here, so the clone succeeds as over a real connection.
    const fs::path recorded = scratch_ / "ssh-args";
    write_program("ssh", fmt::format("printf '%s\\n' \"$@\" >> '{}'\nfor last; do :; done\nexec sh -c \"$last\"\n",
                                     recorded.string()));
    const ZarnTest::ScopedEnv ssh("GIT_SSH_COMMAND", (bin_dir() / "ssh").string());
    const std::string location = "ssh://git@127.0.0.1:2222" + (scratch_ / "repo").string();

    // What a plain clone of the same location hands to ssh.
    git(scratch_.path(), {"clone", "-q", "--no-checkout", "--", location, (scratch_ / "plain").string()});
    const std::vector<std::string> plain = ZarnTest::file_lines(recorded);
    fs::remove(recorded);
    ASSERT_NE(std::ranges::find(plain, "git@127.0.0.1"), plain.end()) << fmt::format("{}", fmt::join(plain, " "));
    ASSERT_NE(std::ranges::find(plain, "2222"), plain.end());

    const auto fetched = materialize_dependency_source(dependency("r", location, commit_), options());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(ZarnTest::file_lines(recorded), plain);
    EXPECT_EQ(git(fetched->root, {"config", "remote.origin.url"}), location);

    // A password in such a location reaches git too, but never a message.
    ZarnTest::CapturedLog log(Zarn::Log::Level::Info);
    const std::string with_password = "ssh://git:s3cret@127.0.0.1:2222/nonexistent/r.git";
    const auto refused = materialize_dependency_source(dependency("p", with_password, commit_), options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        refused.error().message.starts_with("git failed for 'ssh://<redacted>@127.0.0.1:2222/nonexistent/r.git': "))
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos) << refused.error().message;
    for (const std::string& message : log.messages("Fetch")) EXPECT_EQ(message.find("s3cret"), std::string::npos);
    EXPECT_FALSE(log.messages("Fetch").empty());
}

TEST_F(BuildFetchGit, TwoProcessesPinningOneCommitShareOneClone) {
    const Fifo started(scratch_ / "started");
    const Fifo go(scratch_ / "go");
    ASSERT_TRUE(started.is_open() && go.is_open());
    wrap_git(
        fmt::format("case \" $* \" in *\" clone \"*) echo clone >> '{}'; echo started > '{}'; read go < '{}';; esac",
                    (scratch_ / "clones").string(), started.path().string(), go.path().string()));
    const ZarnTest::ScopedEnv path("PATH", stubs_then_system_path());
    // A second clone, which must not happen, would wait on the FIFO: its time-out ends the test.
    const Detail::ScopedFetchTimeoutCap bounded(std::chrono::seconds(30));

    const auto record = dependency("dup", (scratch_ / "repo").string(), commit_);
    const Materializer first = start_materializer(record, options());
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(started.read_line(), "started");
    const auto other_location = dependency("dup", "file://" + (scratch_ / "repo").string(), commit_);
    const Materializer second = start_materializer(other_location, options());
    ASSERT_GT(second.pid, 0);
    struct stat lock_file {};
    ASSERT_EQ(::stat((cache() / "locks" / ("git_" + commit_ + ".lock")).c_str(), &lock_file), 0);
    // Bounded wait until the second process blocks on the lock that the first holds.
    for (int polls = 0; polls < 2000 && !has_lock_waiter(lock_file.st_ino); ++polls) ::usleep(5000);
    EXPECT_TRUE(has_lock_waiter(lock_file.st_ino));
    go.write("go\ngo\n");

    const fs::path root = checkout_of("dup_" + commit_);
    EXPECT_EQ(finish(first), "fetched " + root.string());
    EXPECT_EQ(finish(second), "reused " + root.string());
    EXPECT_EQ(ZarnTest::read_text(scratch_ / "clones"), "clone\n");
}

TEST_F(BuildFetchGit, AHangingGitIsStoppedAtTheTimeOutAndTheNextCallFetches) {
    const auto sleep = Platform::resolve_executable("sleep");
    ASSERT_TRUE(sleep.has_value());
    write_program("git", fmt::format("exec '{}' 600\n", sleep->string()));
    const auto record = dependency("slow", (scratch_ / "repo").string(), commit_);
    {
        const ZarnTest::ScopedEnv path("PATH", bin_dir().string());
        const Detail::ScopedFetchTimeoutCap shorter(std::chrono::milliseconds(300));
        const auto timed_out = materialize_dependency_source(record, options());
        ASSERT_FALSE(timed_out.has_value());
        EXPECT_EQ(timed_out.error().code, static_cast<int>(SystemErrorCode::IoError));
        EXPECT_TRUE(timed_out.error().message.starts_with(fmt::format("git failed for '{}': ", record.location)))
            << timed_out.error().message;
        EXPECT_TRUE(stages().empty());
        EXPECT_FALSE(fs::exists(checkout_of("slow_" + commit_)));
    }
    const auto fetched = materialize_dependency_source(record, options());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_FALSE(fetched->reused);
}

TEST_F(BuildFetchGit, AClonerKilledMidwayLeavesAStageThatTheNextCallReplaces) {
    const Fifo cloned(scratch_ / "cloned");
    ASSERT_TRUE(cloned.is_open());
    const auto sleep = Platform::resolve_executable("sleep");
    ASSERT_TRUE(sleep.has_value());
    // The clone completes, then git hangs until the test has killed the fetching process.
    write_program(
        "git",
        fmt::format("'{0}' \"$@\" || exit 1\ncase \" $* \" in *\" clone \"*) echo $$ > '{1}'; exec '{2}' 600;; esac\n",
                    real_git_.string(), cloned.path().string(), sleep->string()));
    const auto record = dependency("killed", (scratch_ / "repo").string(), commit_);
    Materializer fetching;
    {
        const ZarnTest::ScopedEnv path("PATH", stubs_then_system_path());
        fetching = start_materializer(record, options());
    }
    ASSERT_GT(fetching.pid, 0);
    const int hanging_git = std::stoi(cloned.read_line());
    ::kill(fetching.pid, SIGKILL);
    EXPECT_EQ(finish(fetching), "status -1: ");
    ::kill(hanging_git, SIGKILL);
    ::waitpid(hanging_git, nullptr, 0);  // reaped here when this process adopted it; ECHILD otherwise

    EXPECT_EQ(stages(), std::vector<std::string>{"killed_" + commit_ + ".stage"});
    EXPECT_FALSE(fs::exists(checkout_of("killed_" + commit_)));
    const auto recovered = materialize_dependency_source(record, options());
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
    EXPECT_FALSE(recovered->reused);
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(git(recovered->root, {"rev-parse", "HEAD"}), commit_);
}

}  // namespace
