// The https:// transport through a recording curl stand-in: arguments, private files, output reading.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Build/Package/CurlRun.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Package/RegistryPublishing.hpp"
#include "Zarn/Build/Package/RegistryWorkers.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using namespace Zarn::Build::Package::Detail;
using Zarn::System::SystemErrorCode;

// Records its arguments (NUL-separated), its header and config files with their modes, and its
// standard input when a body is sent; then prints $STUB_OUT, writes $STUB_ERR and exits $STUB_EXIT.
constexpr std::string_view kStub = R"(#!/bin/sh
out="$STUB_DIR"
printf '%s\0' "$@" > "$out/args"
prev=""
for arg in "$@"; do
  case "$prev" in
    --header) f="${arg#@}"; cp "$f" "$out/headers"; stat -c %a "$f" > "$out/headers.mode" ;;
    --config) cp "$arg" "$out/config"; stat -c %a "$arg" > "$out/config.mode" ;;
    --data-binary) cat > "$out/stdin" ;;
  esac
  prev="$arg"
done
printf '%s' "$STUB_OUT"
printf '%s' "$STUB_ERR" >&2
exit "${STUB_EXIT:-0}"
)";

// The open is not checked: a file that the stub never wrote reads as an empty string, so a
// comparison with expected text fails instead of throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The transport finds curl through PATH, so a script of that name in the first PATH directory
// takes its place. Tests choose its behaviour with the STUB_ variables and then read what it
// recorded. A later run overwrites these records, but one without a body leaves the previous
// "stdin" file in place, so check each run before starting the next.
class BuildRegistryClientCurl : public ::testing::Test {
  protected:
    BuildRegistryClientCurl() {
        std::filesystem::create_directories(bin_dir());
        ZarnTest::write_text(bin_dir() / "curl", kStub);
        // The script needs the execute bit to be run as a command.
        std::filesystem::permissions(bin_dir() / "curl", std::filesystem::perms::owner_all);
    }

    [[nodiscard]] std::filesystem::path bin_dir() const { return scratch_ / "bin"; }
    [[nodiscard]] std::filesystem::path record(std::string_view name) const { return scratch_ / name; }

    [[nodiscard]] std::vector<std::string> recorded_args() const {
        std::vector<std::string> args;
        std::string all = read_file(record("args"));
        // The stub ends every argument with a NUL, the last one included, so the loop stops when
        // no NUL is left and empty arguments survive. For "-q\0-X\0" it takes 0 to 2, then 3 to 5,
        // and the search from 6 finds nothing.
        for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            args.push_back(all.substr(start, end - start));
        }
        return args;
    }

    // An empty body selects GET and any other body PUT. The URL check is an EXPECT because ASSERT
    // macros return void and cannot be used in a method with a result, so pass only URLs that
    // parse.
    Zarn::Result::Result<RawHttpReply> send(std::string_view url_text, std::string_view body,
                                            const HeaderMap& headers = {}, const TransportLimits& limits = {}) {
        auto url = parse_registry_url(url_text);
        EXPECT_TRUE(url.has_value());
        return send_http_request(*url, body.empty() ? "GET" : "PUT", "/x", headers, body, limits);
    }

    ZarnTest::ScratchDir scratch_{"zarn_curl_stub_"};
    // Must follow scratch_, which bin_dir() reads. The old PATH stays behind the stub's directory
    // because the script itself needs cp, stat and cat. An unset PATH becomes an empty string,
    // since building a std::string from a null pointer is undefined.
    ZarnTest::ScopedEnv path_{"PATH",
                              bin_dir().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    ZarnTest::ScopedEnv record_dir_{"STUB_DIR", scratch_.path().string()};
};

TEST_F(BuildRegistryClientCurl, ArgumentsCarryNoSecretAndThePrivateFilesGo) {
    // The last line is the status and what precedes it is the body, so this is a 200 with an empty
    // JSON object, which yields an empty release list.
    ZarnTest::ScopedEnv out("STUB_OUT", std::string("{}\n200"));
    auto releases = fetch_package_releases("https://u:p@127.0.0.1:8443", "demo", {"tok3n"});
    ASSERT_TRUE(releases.has_value()) << releases.error().message;
    EXPECT_TRUE(releases->empty());

    const std::vector<std::string> args = recorded_args();
    // The 15 are the 11 fixed leading ones, the @file of --header, --config with its file, and the
    // URL. Stopping here on any other count keeps the indexing below in range.
    ASSERT_EQ(args.size(), 15u);
    const std::vector<std::string> leading(args.begin(), args.begin() + 11);
    // The position of -q matters: curl skips the user's curlrc only when it is the first argument.
    // The -w format makes curl print a line feed and the status after the body, which is where the
    // transport looks for it.
    EXPECT_EQ(leading, (std::vector<std::string>{"-q", "--path-as-is", "--silent", "--show-error", "--proto", "=https",
                                                 "-X", "GET", "-w", "\n%{http_code}", "--header"}));
    EXPECT_TRUE(args[11].starts_with("@"));
    EXPECT_EQ(args[12], "--config");
    EXPECT_EQ(args[14], "https://127.0.0.1:8443/api/v1/packages/demo");
    // Command lines can be read by other users through the process list, so the token and the
    // password may travel only in the files.
    for (const std::string& arg : args) {
        EXPECT_EQ(arg.find("tok3n"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("u:p"), std::string::npos) << arg;
    }
    // A header name with nothing after its colon tells curl to leave out the header it would add
    // on its own. Content-Type is blanked here because the caller gave none.
    EXPECT_EQ(read_file(record("headers")), "Authorization: Bearer tok3n\nExpect:\nContent-Type:\n");
    // The stub takes the mode while it runs, since the files no longer exist once the call has
    // returned.
    EXPECT_EQ(read_file(record("headers.mode")), "600\n");
    EXPECT_EQ(read_file(record("config")), "user = \"u:p\"\n");
    EXPECT_EQ(read_file(record("config.mode")), "600\n");
    // Dropping the "@" leaves the path of the header file. Its directory is checked as well,
    // because removing just the files would leave a stray directory after each request.
    const std::filesystem::path header_file = args[11].substr(1);
    EXPECT_FALSE(std::filesystem::exists(header_file));
    EXPECT_FALSE(std::filesystem::exists(header_file.parent_path()));
}

TEST_F(BuildRegistryClientCurl, BodyGoesThroughStandardInput) {
    ZarnTest::ScopedEnv out("STUB_OUT", std::string("ok\n201"));
    auto reply = send("https://h", "payload", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const std::vector<std::string> args = recorded_args();
    // Guards the iterator arithmetic below, which needs at least three arguments.
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
              (std::vector<std::string>{"--data-binary", "@-", "https://h:443/x"}));
    EXPECT_EQ(read_file(record("stdin")), "payload");
    // With a Content-Type from the caller the blanking line for it must be absent, while the one
    // for Expect stays.
    EXPECT_EQ(read_file(record("headers")), "Content-Type: application/json\nExpect:\n");

    // 16 MiB is far more than a pipe holds, so the body has to be fed while the child is reading
    // it. The reply variable is still set, hence the same 201 below.
    const std::string large(16 << 20, 'z');
    auto large_reply = send("https://h", large);
    ASSERT_TRUE(large_reply.has_value()) << large_reply.error().message;
    EXPECT_EQ(large_reply->status, 201);
    EXPECT_TRUE(read_file(record("stdin")) == large);
}

TEST_F(BuildRegistryClientCurl, UploadsAndWorkerCallsGoThroughCurlForHttps) {
    ZarnTest::write_text(record("demo.tar"), "archive bytes");
    {
        ZarnTest::ScopedEnv out("STUB_OUT", std::string("{}\n201"));
        auto published = publish_package_archive({.registry_url = "https://h:8443",
                                                  .name = "demo",
                                                  .version = "1.0.0",
                                                  .archive_path = record("demo.tar"),
                                                  .description = {},
                                                  .private_package = false,
                                                  .token = "tok",
                                                  .signing_seed = {}});
        ASSERT_TRUE(published.has_value()) << published.error().message;
        // A 201 reply counts as a new upload, so the flag stays false.
        EXPECT_FALSE(published->already_published);
        const std::vector<std::string> args = recorded_args();
        EXPECT_NE(std::ranges::find(args, "PUT"), args.end());
        EXPECT_EQ(args.back(), "https://h:8443/api/v1/packages/demo/1.0.0");
        EXPECT_EQ(read_file(record("stdin")), "archive bytes");
        const std::string digest = ZarnTest::digest_of("archive bytes");
        // The digest header is computed from the archive's bytes. The upload sets no Content-Type,
        // so that line is blanked here, unlike in the JSON call below.
        EXPECT_EQ(read_file(record("headers")),
                  "Authorization: Bearer tok\nX-Content-SHA256: " + digest + "\nExpect:\nContent-Type:\n");
    }
    {
        // The status line sits in a separate ordinary literal because a raw string would keep the
        // backslash and the n as two characters.
        ZarnTest::ScopedEnv out("STUB_OUT", std::string(R"({"worker_id":"wrk_1_x","registered_epoch":7})"
                                                        "\n201"));
        auto worker = register_worker("https://h", "linux", {});
        ASSERT_TRUE(worker.has_value()) << worker.error().message;
        EXPECT_EQ(*worker, (WorkerRegistration{"wrk_1_x", 7}));
        EXPECT_EQ(read_file(record("stdin")), R"({"platform":"linux"})");
        // The token is empty, so no Authorization line may be written at all.
        EXPECT_EQ(read_file(record("headers")), "Content-Type: application/json\nExpect:\n");
    }
}

TEST_F(BuildRegistryClientCurl, StatusIsReadAfterTheLastLineFeed) {
    struct Case {
        std::string output;
        std::uint16_t status;
        std::string body;
    };
    // The split is at the last line feed, so "x\n\n201" keeps one line feed in its body. In "b\n
    // 404 \n" nothing follows the last one, which gives status 0 and leaves " 404 " in the body.
    // Without any line feed both status and body stay empty.
    const Case cases[] = {{"abc\n200", 200, "abc"},
                          {"x\n\n201", 201, "x\n"},
                          {"no line feed", 0, ""},
                          {"b\n 404 \n", 0, "b\n 404 "},
                          {"b\nxyz", 0, "b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ZarnTest::ScopedEnv out("STUB_OUT", c.output);
        auto reply = send("https://h", "");
        // An unreadable status is still a successful call with status 0, not a transport error.
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_TRUE(reply->headers.empty());
    }
}

TEST_F(BuildRegistryClientCurl, FailuresOfCurl) {
    {
        // A non-zero exit turns into an error built from curl's standard error, with the final
        // line feed trimmed and the user information in the URL replaced.
        ZarnTest::ScopedEnv exit_code("STUB_EXIT", std::string("7"));
        ZarnTest::ScopedEnv error_text("STUB_ERR", std::string("boom at https://u:p@h/x\n"));
        auto failed = send("https://u:p@h", "");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, "HTTPS request failed: boom at https://<redacted>@h/x");
        EXPECT_EQ(failed.error().code, static_cast<int>(SystemErrorCode::IoError));
    }
    {
        // The output is 104 bytes, 100 of body plus the line feed and three digits, against a
        // limit of 50. The call must fail instead of returning a cut body.
        ZarnTest::ScopedEnv out("STUB_OUT", std::string(100, 'x') + "\n200");
        TransportLimits small;
        small.max_reply_bytes = 50;
        auto oversized = send("https://h", "", {}, small);
        ASSERT_FALSE(oversized.has_value());
        EXPECT_EQ(oversized.error().message, "HTTPS request failed: reply exceeds 50 bytes");
    }
    {
        // Overrides the fixture's PATH with a directory that is not created, so neither the stub
        // nor a real curl can be found.
        ZarnTest::ScopedEnv no_curl("PATH", (scratch_ / "empty").string());
        auto missing = send("https://h", "");
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().message, "HTTPS registry operations require curl (OpenSSL/Zarn::Net not linked)");
        EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));
    }
}

TEST(BuildRegistryClientCurlRules, ConfigurationHoldsUserAndPasswordEvenWhenThePasswordIsMissing) {
    // A user alone gets an empty password, as curl reads "https://TOKEN@host/" on its command line:
    // without one it would ask for a password.
    const std::pair<std::string, std::string> cases[] = {
        {"u:p", "user = \"u:p\"\n"},
        {"TOKEN", "user = \"TOKEN:\"\n"},
        {"alice:", "user = \"alice:\"\n"},
        {"a%20b:c%3Ad", "user = \"a b:c:d\"\n"},
        {"q%22%5C", "user = \"q\\\"\\\\:\"\n"},
    };
    const ZarnTest::ScratchDir dir{"zarn_curl_config_"};
    for (const auto& [userinfo, expected] : cases) {
        SCOPED_TRACE(userinfo);
        // Percent escapes are decoded before writing: "a%20b:c%3Ad" becomes "a b:c:d", where curl
        // takes the first colon as the separator and the password keeps its own. A decoded quote
        // or backslash gets a backslash in front, because the value stands inside quotes in the
        // config file.
        const auto args = write_curl_credentials(dir / "credentials", userinfo);
        ASSERT_TRUE(args.has_value()) << args.error().message;
        EXPECT_EQ(*args, (std::vector<std::string>{"--config", (dir / "credentials").string()}));
        EXPECT_EQ(read_file(dir / "credentials"), expected);
    }
}

TEST(BuildRegistryClientCurlRules, CredentialsComeOutOfUrls) {
    // User information ends at the last "@" before the path, so "a@b@h" splits into "a@b" and "h".
    // An "@" in the path or query is left alone, and text without a scheme comes back unchanged.
    const std::pair<std::string, UrlWithoutCredentials> cases[] = {
        {"https://u:p@h:1/a@b", {"https://h:1/a@b", "u:p"}},
        {"https://a@b@h/", {"https://h/", "a@b"}},
        {"https://h/x?y=@z", {"https://h/x?y=@z", ""}},
        {"h@x", {"h@x", ""}},
    };
    for (const auto& [url, expected] : cases) {
        const UrlWithoutCredentials split = split_url_credentials(url);
        EXPECT_EQ(split.url, expected.url) << url;
        EXPECT_EQ(split.userinfo, expected.userinfo) << url;
    }
}

}  // namespace
