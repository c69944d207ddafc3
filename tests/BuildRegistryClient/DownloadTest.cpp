// The two downloads against canned replies: digest checks, what is written and
// what is left alone, status mapping, request targets and where the token may go.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "BuildRegistryClient/FakeServer.hpp"
#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Package/RegistryDownloads.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;
using ZarnTest::digest_of;
using ZarnTest::mode_of;
using ZarnTest::read_text;

constexpr std::string_view kBytes = "artifact bytes\n";

// The cast to unsigned char is required because std::toupper is undefined for negative values,
// which a plain char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The server answers one connection per queued reply, so each download needs its own reply queued
// beforehand, or it gets a 500. Taking the requests stops the server for good, so it comes after
// the last download of a test.
class BuildRegistryClientDownload : public ::testing::Test {
  protected:
    ZarnTest::FakeServer server;
    ZarnTest::ScratchDir dir{"registry-download"};
};

TEST_F(BuildRegistryClientDownload, ArchiveIsWrittenWith0644AndParentsCreated) {
    // Fixes the umask so that the file mode checked below does not depend on the environment the
    // tests run in.
    const ZarnTest::ScopedUmask umask(022);
    server.reply_status(200, kBytes);
    const auto destination = dir / "a/b/demo.tar";
    auto written =
        download_release_archive(server.url() + "/r", "demo", "1.0.0+b1", digest_of(kBytes), destination, {"t"});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, destination);
    EXPECT_EQ(read_text(destination), kBytes);
    EXPECT_EQ(mode_of(destination), 0644u);
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The base path "/r" of the registry stays in front of the API path, and the "+" of the
    // version is sent as it is, not percent-encoded.
    EXPECT_TRUE(requests[0].starts_with("GET /r/api/v1/packages/demo/1.0.0+b1/download HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
}

TEST_F(BuildRegistryClientDownload, EmptyExpectedDigestAcceptsAnyBodyAndReplacesTheFileWhole) {
    const auto destination = dir / "demo.tar";
    // The old content is longer than both replies, so a write that did not replace the file
    // completely would leave a tail behind.
    ZarnTest::write_text(destination, "a longer old content that must go entirely");
    // An empty body is a valid download and must leave an empty file, not the old one.
    server.reply_status(200, "");
    ASSERT_TRUE(download_release_archive(server.url(), "demo", "1.0.0", "", destination, {}).has_value());
    EXPECT_EQ(read_text(destination), "");
    server.reply_status(200, kBytes);
    ASSERT_TRUE(download_binary_artifact(server.url() + "/x", "", destination, {}).has_value());
    EXPECT_EQ(read_text(destination), kBytes);
}

TEST_F(BuildRegistryClientDownload, DigestMismatchFailsAndLeavesTheDestinationByteIdentical) {
    const std::string actual = digest_of(kBytes);
    const std::string wrong = digest_of("other");
    const auto destination = dir / "kept";
    ZarnTest::write_text(destination, "old\n");
    // The digest is compared as exact text: besides the digest of other content, the right one in
    // upper case and the right one without its first character must both be refused.
    for (const std::string& expected : {wrong, upper(actual), actual.substr(1)}) {
        SCOPED_TRACE(expected);
        server.reply_status(200, kBytes);
        auto archive = download_release_archive(server.url(), "demo", "1.0.0", expected, destination, {});
        ASSERT_FALSE(archive.has_value());
        EXPECT_EQ(archive.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
        EXPECT_EQ(archive.error().message,
                  "registry archive SHA-256 mismatch for demo@1.0.0: expected " + expected + ", got " + actual);

        // The archive download used up the first reply, so the artifact download needs another.
        server.reply_status(200, kBytes);
        auto artifact = download_binary_artifact(server.url() + "/x", expected, destination, {});
        ASSERT_FALSE(artifact.has_value());
        EXPECT_EQ(artifact.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
        EXPECT_EQ(artifact.error().message,
                  "binary artifact SHA-256 mismatch: expected " + expected + ", got " + actual);
        // Checked after both calls of each round, so a write by either function shows up with the
        // digest that caused it.
        EXPECT_EQ(read_text(destination), "old\n");
    }
    // The listing must hold nothing but the old file, which also rules out a temporary file left
    // next to it.
    EXPECT_EQ(ZarnTest::list_names(dir.path()), std::vector<std::string>{"kept"});
}

TEST_F(BuildRegistryClientDownload, FailedStatusesWriteNothing) {
    using enum SystemErrorCode;
    const auto destination = dir / "never";
    const std::string artifact_url = server.url() + "/a/b?x=1";
    // These codes apply to the artifact download only, where 404 becomes NotFound. The archive
    // download reports IoError for each of the three statuses, 404 included.
    const std::pair<int, SystemErrorCode> artifact_codes[] = {{404, NotFound}, {401, IoError}, {500, IoError}};
    for (const auto& [status, code] : artifact_codes) {
        SCOPED_TRACE(status);
        server.reply_status(status, "nope");
        // The expected digest is empty, so the failure can come only from the status and not from
        // a mismatch with the body "nope".
        auto archive = download_release_archive(server.url(), "demo", "9.9.9", "", destination, {});
        ASSERT_FALSE(archive.has_value());
        EXPECT_EQ(archive.error().code, static_cast<int>(IoError));
        EXPECT_EQ(archive.error().message, fmt::format("registry download demo@9.9.9 failed with HTTP {}", status));

        server.reply_status(status, "nope");
        auto artifact = download_binary_artifact(artifact_url, "", destination, {});
        ASSERT_FALSE(artifact.has_value());
        EXPECT_EQ(artifact.error().code, static_cast<int>(code));
        EXPECT_EQ(artifact.error().message,
                  fmt::format("binary artifact GET {} failed with HTTP {}", artifact_url, status));
    }
    // One check after the loop is enough, as nothing in it removes the file.
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(BuildRegistryClientDownload, ArtifactPathIsRequestedAsWrittenWithoutATrailingSlash) {
    // A URL without a path gives an empty request target, hence the two spaces in the first
    // request line. "/x/" loses its slash, while "%20" and the query go out neither decoded nor
    // encoded again.
    const std::pair<std::string, std::string> cases[] = {
        {server.url(), "GET  HTTP/1.1\r\n"},
        {server.url() + "/x/", "GET /x HTTP/1.1\r\n"},
        {server.url() + "/v/a%20b?sig=1", "GET /v/a%20b?sig=1 HTTP/1.1\r\n"},
    };
    for (const auto& [url, request_line] : cases) {
        server.reply_status(200, kBytes);
        ASSERT_TRUE(download_binary_artifact(url, digest_of(kBytes), dir / "out", {}).has_value()) << url;
    }
    const auto requests = server.stop_and_take_requests();
    // Must be an ASSERT, because the loop below uses the same index for the requests and the
    // cases.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].starts_with(cases[i].second)) << requests[i];
    }
}

TEST_F(BuildRegistryClientDownload, TokenGoesOnlyToTheRegistryItBelongsTo) {
    ZarnTest::FakeServer elsewhere;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string artifact_url;
        std::string registry_url;
        bool sends_token;
    };
    // The token goes along when the artifact and the registry share scheme, host and port. The
    // path, the user information, the case of the scheme and surrounding spaces make no
    // difference. An empty or unparsable registry URL, https instead of http, or another port
    // withholds it.
    const Case cases[] = {
        {server.url() + "/x", server.url() + "/base/", true},
        {server.url() + "/x", "  HTTP://u:p@127.0.0.1:" + port + "  ", true},
        {server.url() + "/x", "", false},
        {server.url() + "/x", "not a url", false},
        {server.url() + "/x", "https://127.0.0.1:" + port, false},
        {elsewhere.url() + "/x", server.url(), false},
        {"http://u:p@127.0.0.1:" + std::to_string(elsewhere.port()) + "/x", server.url(), false},
    };
    for (const Case& c : cases) {
        // The reply has to be queued on the server that the URL points to, which is recognised by
        // its port number.
        ZarnTest::FakeServer& target =
            c.artifact_url.find(std::to_string(elsewhere.port())) != std::string::npos ? elsewhere : server;
        target.reply_status(200, kBytes);
        auto written =
            download_binary_artifact(c.artifact_url, digest_of(kBytes), dir / "out", {"secret"}, c.registry_url);
        // Withholding the token is not an error by itself: the download goes ahead without it and
        // succeeds in every case.
        ASSERT_TRUE(written.has_value()) << c.artifact_url << " " << written.error().message;
    }
    std::vector<std::string> requests = server.stop_and_take_requests();
    // The two cases for the second server are the last in the table, so appending its requests
    // keeps index i equal to the case number. A new case for the first server must therefore go
    // before them.
    for (std::string& request : elsewhere.stop_and_take_requests()) requests.push_back(std::move(request));
    // Requests to the first server come in case order, then those to the second one.
    const bool expected[] = {true, true, false, false, false, false, false};
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].find("Authorization: Bearer secret") != std::string::npos, expected[i]);
        // The user information of either URL must not show up in the request, whether or not the
        // token is sent.
        EXPECT_EQ(requests[i].find("u:p"), std::string::npos);
    }
}

TEST_F(BuildRegistryClientDownload, ARefusalSaysWhenTheTokenWasWithheld) {
    using enum SystemErrorCode;
    const std::string artifact_url = server.url() + "/x";
    // This text is expected only when a token was given, it was not sent, and the status is 401 or
    // 403.
    const std::string withheld = fmt::format(
        ": the token was not sent: {} is not on the registry it belongs to (set registry_url)", artifact_url);
    struct Case {
        int status;
        std::string token;
        std::string registry_url;
        SystemErrorCode code;
        std::string said;  // after "failed with HTTP <status>"
    };
    // The second case has the right host but port 1, so the token is withheld. In the last one the
    // registry matches, the token was sent and the 401 stands without a hint. With an empty token
    // there was nothing to withhold, and 404 and 500 do not point to a missing login.
    const Case cases[] = {
        {401, "secret", "", IoError, withheld},
        {403, "secret", "http://127.0.0.1:1", IoError, withheld},
        {404, "secret", "", NotFound, ""},
        {500, "secret", "", IoError, ""},
        {401, "", "", IoError, ""},
        {401, "secret", server.url(), IoError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} '{}' '{}'", c.status, c.token, c.registry_url));
        server.reply_status(c.status, "nope");
        auto artifact = download_binary_artifact(artifact_url, "", dir / "never", {c.token}, c.registry_url);
        ASSERT_FALSE(artifact.has_value());
        EXPECT_EQ(artifact.error().code, static_cast<int>(c.code));
        EXPECT_EQ(artifact.error().message,
                  fmt::format("binary artifact GET {} failed with HTTP {}{}", artifact_url, c.status, c.said));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

TEST_F(BuildRegistryClientDownload, ReleaseDownloadUrlCarriesNoUserInformation) {
    // The reply has no download address, so the client must build it from the registry URL.
    server.reply_status(200, R"({"releases":[{"version":"1.0.0","sha256":"s"}]})");
    const std::string port = std::to_string(server.port());
    auto releases = fetch_package_releases("http://u:p@127.0.0.1:" + port + "/", "demo", {});
    ASSERT_TRUE(releases.has_value()) << releases.error().message;
    ASSERT_EQ(releases->size(), 1u);
    // The port is kept while "u:p@" is gone, and the trailing slash of the registry URL does not
    // turn into a double slash before "api".
    EXPECT_EQ((*releases)[0].download_url, "http://127.0.0.1:" + port + "/api/v1/packages/demo/1.0.0/download");
}

}  // namespace
