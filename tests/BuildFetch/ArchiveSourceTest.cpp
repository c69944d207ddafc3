// Archive dependencies: fetched or copied once, checked, extracted, marked, reused; refusals, resumes,
// credentials kept off command lines, time-outs, and two processes on one archive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "Build/Package/FetchProgram.hpp"
#include "FetchFixtures.hpp"
#include "Zarn/Build/Package/DependencySource.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/CapturedLog.hpp"
#include "support/Forked.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScopedCwd.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;
using Zarn::Build::DependencyRecord;
using Zarn::System::SystemErrorCode;
using ZarnTest::archive_dependency;
using ZarnTest::digest_of;

// Shell lines that set $out to the path after "--output" among the script's arguments.
constexpr std::string_view kFindOutput =
    R"(out=""; for a in "$@"; do [ "$prev" = --output ] && out="$a"; prev="$a"; done)";

// Every test gets its own scratch directory with a served archive and a cache path that does not
// exist yet, so creating the cache is part of what is tested.
class BuildFetchArchive : public ::testing::Test {
  protected:
    // The body runs after the member initialisers below, so served and tar already have their
    // values here.
    BuildFetchArchive() {
        fs::create_directories(served);
        ZarnTest::write_text(served / "a.tar", tar);
    }

    // Fields not named here keep their defaults, so tests run with the default limits unless they
    // change the returned copy.
    [[nodiscard]] FetchOptions options(bool offline = false) const {
        return {.cache_root = cache, .project_root = scratch.path(), .offline = offline};
    }
    [[nodiscard]] fs::path in_cache(const std::string& relative) const { return cache / relative; }
    // What is in downloads/ (nothing when it does not exist).
    [[nodiscard]] std::vector<std::string> downloads() const {
        // A missing directory and an empty one give the same result, so a test can ask for "no
        // downloads" without caring whether the directory was made.
        return fs::exists(in_cache("downloads")) ? ZarnTest::list_names(in_cache("downloads"))
                                                 : std::vector<std::string>{};
    }
    [[nodiscard]] std::string file_url() const { return "file://" + (served / "a.tar").string(); }

    // A curl stand-in that appends a line to `runs` per call, then copies the served archive.
    void copying_curl(const ZarnTest::StubPath& stubs, std::string_view before_copy = {}) const {
        // The run is recorded before before_copy and the copy itself, so even a call that is slow
        // or fails later is counted. kFindOutput must come first because the copy writes to $out.
        stubs.script("curl", std::string(kFindOutput) + "\necho run >> '" + runs.string() + "'\n" +
                                 std::string(before_copy) + "\ncp '" + (served / "a.tar").string() + "' \"$out\"");
    }

    // Order matters: members are initialised as declared, the paths are built from scratch, and
    // sha is computed from tar.
    ZarnTest::ScratchDir scratch{"zarn_fetch_archive_"};
    fs::path served = scratch / "served";
    fs::path cache = scratch / "cache";
    fs::path runs = scratch / "curl-runs";
    std::string tar = ZarnTest::sample_tar();
    std::string sha = digest_of(tar);
};

TEST_F(BuildFetchArchive, FileLocationIsCopiedCheckedExtractedThenReused) {
    // With the scratch directory as the working directory, the relative cache root "cache/./"
    // names the same place as the fixture's cache path.
    const ZarnTest::ScopedCwd cwd(scratch.path());
    FetchOptions relative = options();
    relative.cache_root = "cache/./";  // default limits: they let an ordinary archive through

    auto first = materialize_dependency_source(archive_dependency(file_url(), sha), relative);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->name, "x");
    // The root must equal the fixture's full path, although the cache root was given in relative
    // form with a "./" in it.
    EXPECT_EQ(first->root, in_cache("archives/" + sha));
    EXPECT_EQ(first->revision, sha);
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(ZarnTest::read_text(in_cache("downloads/" + sha + ".tar")), tar);
    EXPECT_EQ(ZarnTest::read_text(first->root / "pkg/src/lib.c"), "int f;\n");
    // The marker holds the digest and a newline. It is what later calls go by when they decide
    // whether an entry can be reused.
    EXPECT_EQ(ZarnTest::read_text(first->root / ".qel_verified"), sha + "\n");
    EXPECT_EQ(ZarnTest::mode_of(first->root / ".qel_verified"), 0644u);
    EXPECT_TRUE(fs::is_regular_file(in_cache("locks/" + sha + ".lock")));

    // The location names a file that does not exist and the call is offline, so success shows that
    // a verified entry is found by its digest without consulting the location.
    auto second =
        materialize_dependency_source(archive_dependency("file:///nonexistent/other.tar", sha), options(true));
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_TRUE(second->reused);
    EXPECT_EQ(second->root, first->root);
}

TEST_F(BuildFetchArchive, RefusalsLeaveNoDownloadBehind) {
    const ZarnTest::StaticFileServer server(served);
    std::string upper = sha;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string wrong = digest_of("something else");
    const std::string remote = server.url("a.tar");
    const std::string missing = server.url("missing.tar");
    DependencyRecord package;
    package.name = "x";
    package.kind = Zarn::Build::DependencySourceKind::package;

    struct Case {
        std::string label;
        DependencyRecord dependency;
        bool offline;
        bool without_curl;
        SystemErrorCode code;
        std::string message;  // exact, or the beginning when it ends in "..."
    };
    // Each row breaks one condition. The upper-case row holds the right digest in capitals and is
    // still refused, because the comparison is with lowercase text. The 404 row leaves the end of
    // curl's message open, as its wording belongs to curl; 22 is curl's exit code for an HTTP
    // error status.
    const std::vector<Case> cases = {
        {"wrong digest", archive_dependency(file_url(), wrong), false, false, SystemErrorCode::InvalidArgument,
         "SHA-256 mismatch for archive '" + file_url() + "': expected " + wrong + ", got " + sha},
        {"upper case", archive_dependency(file_url(), upper), false, false, SystemErrorCode::InvalidArgument,
         "SHA-256 mismatch for archive '" + file_url() + "': expected " + upper + ", got " + sha},
        {"short digest", archive_dependency(file_url(), "abc"), false, false, SystemErrorCode::InvalidArgument,
         "archive sha256 must contain 64 hexadecimal digits"},
        {"offline", archive_dependency(remote, sha), true, false, SystemErrorCode::NotFound,
         "offline mode: archive '" + remote + "' (sha256=" + sha + ") is not cached"},
        {"no curl", archive_dependency(remote, sha), false, true, SystemErrorCode::NotFound,
         "cannot fetch remote archive: neither curl nor Zarn::Net is available"},
        {"404", archive_dependency(missing, sha), false, false, SystemErrorCode::IoError,
         "failed fetching archive '" + missing + "': curl: (22)..."},
        {"package kind", package, false, false, SystemErrorCode::InvalidArgument,
         "dependency 'x' requires package/registry resolution before source fetch"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Without this a row could find something left by the row before it, and would then no
        // longer test its own refusal.
        fs::remove_all(cache);
        // An optional, so the changed PATH exists just for the row that needs it and is undone at
        // the end of that pass.
        std::optional<ZarnTest::StubPath> no_curl;
        if (row.without_curl) no_curl.emplace(false);
        auto result = materialize_dependency_source(row.dependency, options(row.offline));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, static_cast<int>(row.code));
        if (row.message.ends_with("...")) {
            // The three dots are cut off before the prefix is compared: "curl: (22)..." becomes
            // "curl: (22)".
            EXPECT_TRUE(result.error().message.starts_with(row.message.substr(0, row.message.size() - 3)))
                << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, row.message);
        }
        // A refusal may create the cache directory, but it leaves neither a finished nor a partial
        // download in it.
        EXPECT_TRUE(fs::is_directory(cache));
        EXPECT_TRUE(downloads().empty());
        EXPECT_FALSE(fs::exists(in_cache("archives/" + row.dependency.sha256 + "/.qel_verified")));
    }

    // The same server through the real curl.
    fs::remove_all(cache);
    // The location and digest of the "offline" and "no curl" rows now succeed, which shows that
    // those refusals came from the row's condition and not from the server or archive.
    auto fetched = materialize_dependency_source(archive_dependency(remote, sha), options());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(ZarnTest::read_text(fetched->root / "pkg/README"), "hello\n");
}

TEST_F(BuildFetchArchive, EarlierDownloadOrLostMarkerResumesWithoutNetwork) {
    const ZarnTest::StubPath stubs;
    copying_curl(stubs);
    fs::create_directories(in_cache("downloads"));
    // A finished download is recognised by its name, the digest plus ".tar". Its bytes must match
    // that digest.
    ZarnTest::write_text(in_cache("downloads/" + sha + ".tar"), tar);
    const auto dependency = archive_dependency("http://127.0.0.1:1/a.tar", sha);

    auto resumed = materialize_dependency_source(dependency, options());
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    // An existing download saves the fetch but not the extraction, so this does not count as
    // reuse.
    EXPECT_FALSE(resumed->reused);
    EXPECT_EQ(ZarnTest::read_text(resumed->root / "pkg/README"), "hello\n");

    // Without the marker the extracted tree counts as unverified. The edited README must be
    // replaced by a fresh extraction from the kept download, so it reads "hello" again.
    fs::remove(resumed->root / ".qel_verified");
    ZarnTest::write_text(resumed->root / "pkg/README", "edited");
    auto again = materialize_dependency_source(dependency, options());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_FALSE(again->reused);
    EXPECT_EQ(ZarnTest::read_text(again->root / "pkg/README"), "hello\n");
    EXPECT_TRUE(ZarnTest::file_lines(runs).empty());
}

TEST_F(BuildFetchArchive, ArchiveHoldingTheMarkerNameIsNeverTrusted) {
    // This archive holds a directory under the marker's own name. After extraction the marker path
    // is a directory, which must not pass for a marker file.
    const std::string odd = ZarnTest::sample_tar({{".qel_verified/inside", "x"}});
    ZarnTest::write_text(served / "odd.tar", odd);
    const auto dependency = archive_dependency("file://" + (served / "odd.tar").string(), digest_of(odd));
    // Two calls, because the second one could be fooled by what the first left behind. Both must
    // succeed, and both must extract anew.
    for (int call = 0; call < 2; ++call) {
        auto result = materialize_dependency_source(dependency, options());
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_FALSE(result->reused);
        EXPECT_TRUE(fs::is_directory(result->root / ".qel_verified"));
    }
}

TEST_F(BuildFetchArchive, FileLocationIsUsedVerbatim) {
    fs::copy_file(served / "a.tar", served / "a%20b.tar");
    // The file on disk really has "%20" in its name. If the location were decoded, the lookup
    // would go to "a b.tar", which does not exist. Being offline does not matter for a local file.
    auto result = materialize_dependency_source(archive_dependency("file://" + (served / "a%20b.tar").string(), sha),
                                                options(true));
    ASSERT_TRUE(result.has_value()) << result.error().message;

    // An existing local file needs no scheme, offline too.
    fs::remove_all(cache);
    result = materialize_dependency_source(archive_dependency((served / "a.tar").string(), sha), options(true));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->reused);
}

TEST_F(BuildFetchArchive, CredentialsReachCurlOnlyThroughAPrivateFile) {
    // A password that no scratch path can hold by chance (random names are letters and digits).
    const ZarnTest::StaticFileServer server(served, "user:s3cret-pass");
    // Found before the stub is put in place, so that the wrapper ends in the real curl and not in
    // itself.
    const std::string curl = ZarnTest::real_program("curl");
    ASSERT_FALSE(curl.empty());
    const ZarnTest::StubPath stubs;
    const fs::path args = scratch / "curl-args";
    const fs::path modes = scratch / "curl-config-modes";
    // The wrapper writes each argument on a line of its own. For the one after --config it also
    // records the octal modes of the file and its directory, which must happen while curl runs
    // since both are gone later. The final exec hands all arguments on unchanged.
    stubs.script("curl", "for a in \"$@\"; do echo \"$a\" >> '" + args.string() +
                             "'; [ \"$prev\" = --config ] && stat -c %a \"$a\" \"$(dirname \"$a\")\" >> '" +
                             modes.string() + "'; prev=\"$a\"; done\nexec '" + curl + "' \"$@\"");
    const ZarnTest::CapturedLog log(Zarn::Log::Level::Info);

    const std::string location = server.url("a.tar", "user:s3cret-pass");
    auto result = materialize_dependency_source(archive_dependency(location, sha), options());
    ASSERT_TRUE(result.has_value()) << result.error().message;

    const auto argv = ZarnTest::file_lines(args);
    // Guards the front, back and next-to-last accesses below, which need enough arguments to
    // exist.
    ASSERT_GE(argv.size(), 3u);
    // curl honours -q only as its first argument. It keeps a user's own curl configuration from
    // changing the fetch.
    EXPECT_EQ(argv.front(), "-q");
    EXPECT_EQ(argv.back(), server.url("a.tar"));
    // The "--" ends the options, so the location after it cannot be read as one.
    EXPECT_EQ(argv[argv.size() - 2], "--");
    for (const auto& arg : argv) EXPECT_EQ(arg.find("s3cret-pass"), std::string::npos) << arg;
    // The owner alone can read the file and enter its directory. One pair of lines also shows that
    // curl was started once with one config file.
    EXPECT_EQ(ZarnTest::file_lines(modes), (std::vector<std::string>{"600", "700"}));
    const auto config = std::find(argv.begin(), argv.end(), "--config");
    // Stops the test before config + 1 is dereferenced on the next line.
    ASSERT_NE(config, argv.end());
    // The whole private directory must be removed after the fetch, not just the file in it.
    EXPECT_FALSE(fs::exists(fs::path(*(config + 1)).parent_path()));
    // A single request that already carries the credentials: there is no first attempt without
    // them.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /a.tar auth=Basic dXNlcjpzM2NyZXQtcGFzcw=="});
    const std::string redacted = "http://<redacted>@127.0.0.1:" + std::to_string(server.port()) + "/a.tar";
    EXPECT_EQ(log.messages("Fetch"),
              std::vector<std::string>{"Fetching archive dependency 'x' from " + redacted + "..."});

    // A refused download names the location without its credentials too.
    auto refused = materialize_dependency_source(archive_dependency(server.url("missing.tar", "user:s3cret-pass"), sha),
                                                 {.cache_root = scratch / "cache2", .project_root = {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message.find("s3cret-pass"), std::string::npos) << refused.error().message;
    EXPECT_NE(refused.error().message.find("<redacted>"), std::string::npos) << refused.error().message;
}

TEST_F(BuildFetchArchive, AUserWithoutPasswordIsNeverAskedForOne) {
    // A token as the user name, as archive hosts hand them out; the server wants it with an empty password.
    const ZarnTest::StaticFileServer server(served, "TOKEN:");
    // The user part has no colon here, while the server is set up with "TOKEN:", that is, the same
    // name with an empty password. The two must lead to the same header.
    const std::string location = server.url("a.tar", "TOKEN");
    // The work is done in a forked child because setsid fails for a process group leader, and
    // because the session and terminal changes must not touch the test runner.
    const auto outcome = ZarnTest::run_forked([&] {
        // A session of its own with a terminal: curl runs in a process group of its own, so asking
        // there for a password would stop it until the time-out.
        FORKED_CHECK(::setsid() >= 0);
        // O_NOCTTY keeps the master side from becoming the controlling terminal. The other side,
        // opened below, has to take that role.
        const int terminal_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        FORKED_CHECK(terminal_master >= 0 && ::grantpt(terminal_master) == 0 && ::unlockpt(terminal_master) == 0);
        FORKED_CHECK(::open(::ptsname(terminal_master), O_RDWR) >= 0);  // the controlling terminal
        // /dev/tty can be opened only by a process that has a controlling terminal, so this
        // confirms that the setup worked before curl is started.
        FORKED_CHECK(::open("/dev/tty", O_RDWR) >= 0);
        // Bounds the test if curl does stop to ask: the fetch then fails after 20 seconds and the
        // child reports its error.
        const Zarn::Build::Package::Detail::ScopedFetchTimeoutCap cap(std::chrono::seconds(20));
        auto result = materialize_dependency_source(archive_dependency(location, sha), options());
        if (!result) return ZarnTest::forked_failure(__LINE__, result.error().message);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /a.tar auth=Basic VE9LRU46"});
}

TEST_F(BuildFetchArchive, HangingCurlTimesOut) {
    const ZarnTest::StubPath stubs;
    // The stub leaves a partial file and then hangs well beyond the cap. With exec the sleep takes
    // over the shell's process, so stopping that process leaves no sleeping child behind.
    stubs.script("curl", std::string(kFindOutput) + "\necho partial > \"$out\"\nexec sleep 30");
    const Zarn::Build::Package::Detail::ScopedFetchTimeoutCap cap(std::chrono::milliseconds(300));
    const std::string location = "http://127.0.0.1:1/a.tar";
    auto result = materialize_dependency_source(archive_dependency(location, sha), options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, static_cast<int>(SystemErrorCode::IoError));
    EXPECT_EQ(result.error().message, "failed fetching archive '" + location + "': timed out after 300 ms");
    // After a time-out the fetching process is still alive and removes the partial file itself,
    // unlike the killed run further down.
    EXPECT_TRUE(downloads().empty());
}

// Runs materialisation in a forked copy of this process; its pipe carries "<root>\n<reused>".
struct ForkedFetch {
    pid_t pid = -1;
    int read_fd = -1;
};

// The caller owns the returned descriptor and must reap the child. The child leaves through _exit,
// so it runs no destructors; otherwise its copy of the fixture would remove the scratch directory
// that the parent is still using. If no pipe can be made, the result keeps its -1 defaults.
ForkedFetch fork_fetch(const DependencyRecord& dependency, const FetchOptions& options) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto result = materialize_dependency_source(dependency, options);
        // The last character tells reuse from new work, "1" or "0". An error text goes through the
        // same pipe so that a failing parent check can print it.
        const std::string text =
            result ? result->root.string() + "\n" + (result->reused ? "1" : "0") : "error: " + result.error().message;
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(result ? 0 : 1);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

TEST_F(BuildFetchArchive, TwoProcessesShareOneDownload) {
    const ZarnTest::StubPath stubs;
    // The pause keeps the first download open long enough for the other process to arrive while it
    // is still running.
    copying_curl(stubs, "sleep 0.3");
    const auto dependency = archive_dependency("http://127.0.0.1:1/a.tar", sha);
    const ForkedFetch first = fork_fetch(dependency, options());
    const ForkedFetch second = fork_fetch(dependency, options());
    std::string first_output;
    std::string second_output;
    EXPECT_EQ(ZarnTest::collect_child(first.pid, first.read_fd, first_output), 0) << first_output;
    EXPECT_EQ(ZarnTest::collect_child(second.pid, second.read_fd, second_output), 0) << second_output;
    const std::string root = in_cache("archives/" + sha).string();
    // One of them populated the entry, the other found it verified.
    const std::vector<std::string> outputs{first_output, second_output};
    // Which process wins is not fixed, so the outputs are counted instead of being compared in
    // order: one must end in 0 and one in 1.
    EXPECT_EQ(std::ranges::count(outputs, root + "\n0"), 1) << first_output << " / " << second_output;
    EXPECT_EQ(std::ranges::count(outputs, root + "\n1"), 1) << first_output << " / " << second_output;
    // One line per curl call, so a single line proves that the second process waited for the first
    // instead of downloading again.
    EXPECT_EQ(ZarnTest::file_lines(runs).size(), 1u);
}

// Waits (bounded) until `ready` says true; false when it never did.
template <typename Ready>
bool wait_until(Ready ready) {
    // The steady clock does not jump when the system time is changed, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tried before the deadline is looked at, so it is checked at least once
    // however late the call starts.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// SIGKILL cannot be caught, so the process gets no chance to clean up, which is the state the
// recovery tests need. Waiting for a child of this process also makes sure that it has ended
// before the disk is examined.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);  // ECHILD when another process inherited it
}

TEST_F(BuildFetchArchive, RunKilledDuringDownloadRecoversFromDisk) {
    const fs::path started = scratch / "curl-started";
    const auto dependency = archive_dependency("http://127.0.0.1:1/a.tar", sha);
    {
        const ZarnTest::StubPath stubs;
        // The process number is written to a temporary name and then moved, so the file appears
        // only when complete and can be parsed at once. The number stays right after exec, because
        // the sleep keeps the shell's process.
        stubs.script("curl", std::string(kFindOutput) + "\necho partial > \"$out\"\necho $$ > '" + started.string() +
                                 ".tmp'\nmv '" + started.string() + ".tmp' '" + started.string() + "'\nexec sleep 60");
        const ForkedFetch fetch = fork_fetch(dependency, options());
        ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
        kill_and_reap(fetch.pid);
        ::close(fetch.read_fd);
        kill_and_reap(std::stoi(ZarnTest::read_text(started)));
    }
    // Incomplete data sits under a ".part" name, so an interrupted run cannot leave a file that
    // looks like a finished download.
    EXPECT_EQ(downloads(), std::vector<std::string>{sha + ".tar.part"});

    // The hanging stub went out of scope with the block above, so the second run meets a curl that
    // completes.
    const ZarnTest::StubPath stubs;
    copying_curl(stubs);
    auto recovered = materialize_dependency_source(dependency, options());
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
    EXPECT_FALSE(recovered->reused);
    // The finished archive is the only file left, so the old partial file was replaced or removed
    // and not kept beside it.
    EXPECT_EQ(downloads(), std::vector<std::string>{sha + ".tar"});
    EXPECT_EQ(ZarnTest::read_text(recovered->root / "pkg/README"), "hello\n");
}

TEST_F(BuildFetchArchive, RunKilledDuringExtractionRecoversFromDisk) {
    ZarnTest::TarBuilder builder;
    builder.directory("big");
    // Many small files stretch the extraction, which gives the polling below time to see the
    // staging directory before it disappears.
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) builder.file("big/f" + std::to_string(i), std::to_string(i));
    const std::string big = ZarnTest::to_string(builder.finish());
    ZarnTest::write_text(served / "big.tar", big);
    const auto dependency = archive_dependency("file://" + (served / "big.tar").string(), digest_of(big));
    const fs::path archives = in_cache("archives");

    const ForkedFetch fetch = fork_fetch(dependency, options());
    // The error_code overload turns a missing archives directory into an empty loop. That is
    // expected at first, since the child may not have created it yet.
    const bool staging_seen = wait_until([&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(archives, ignored)) {
            if (entry.path().filename().string().starts_with(".zarn-stage-")) return true;
        }
        return false;
    });
    // The child is stopped and reaped before the assertion, so a failed wait does not leave it
    // running.
    kill_and_reap(fetch.pid);
    ::close(fetch.read_fd);
    ASSERT_TRUE(staging_seen);
    // The kill can come too late, after the child has finished and marked the entry. This is
    // therefore read from disk, and reuse is expected in just that case: with a marker, reused is
    // true; without one, the archive is extracted again.
    const bool finished_first = fs::exists(archives / digest_of(big) / ".qel_verified");

    auto recovered = materialize_dependency_source(dependency, options());
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
    EXPECT_EQ(recovered->reused, finished_first);  // unmarked work is never trusted
    // The last file added, f299 with the text "299", must be there, which an extraction cut short
    // would not have reached.
    EXPECT_EQ(ZarnTest::read_text(recovered->root / "big" / ("f" + std::to_string(kFiles - 1))),
              std::to_string(kFiles - 1));
    EXPECT_TRUE(fs::is_regular_file(recovered->root / ".qel_verified"));
}

}  // namespace
