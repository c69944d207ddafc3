// The two uploads against a fake peer: the exact request, refusals that send nothing, status mapping.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildRegistryClient/FakeServer.hpp"
#include "Zarn/Build/Package/RegistryPublishing.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Build/Provenance/SigningSeed.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;
using ZarnTest::digest_of;

// The same bytes are written to disk, hashed for the expected digest and compared with the
// received body.
constexpr std::string_view kArchive = "archive bytes\n";

// The header lines of a recorded request after its Content-Length line, and its body.
struct Recorded {
    std::vector<std::string> headers;
    std::string body;
};

// Starts after Content-Length, so the request line and the headers before it are left out. The
// request must hold a Content-Length line and the blank line that ends the head.
Recorded split(const std::string& request) {
    Recorded recorded;
    const std::size_t head_end = request.find("\r\n\r\n");
    // The leading line break ties the match to the start of a header line, so the name inside
    // another header's value is not picked up.
    std::size_t at = request.find("\r\nContent-Length: ");
    // Skips the two bytes of the line break just matched; otherwise the search would find that
    // same break again instead of the end of the line.
    at = request.find("\r\n", at + 2);
    // Here "at" is the line break before the next header. The break that ends the last header is
    // where head_end points, so the loop stops there. For "Content-Length: 14", "A: 1" and a blank
    // line it pushes "A: 1" and ends; with no header after Content-Length it never runs.
    while (at < head_end) {
        const std::size_t next = request.find("\r\n", at + 2);
        recorded.headers.push_back(request.substr(at + 2, next - at - 2));
        at = next;
    }
    recorded.body = ZarnTest::request_body(request);
    return recorded;
}

// Gives each test its own server, scratch directory, archive and seed file. Tests take a valid set
// of options, change the fields they care about, queue a reply, publish, and then inspect what the
// server recorded.
class BuildRegistryClientPublish : public ::testing::Test {
  protected:
    // The seed file is made for every test, yet the default options leave signing_seed empty, so
    // an upload is signed only when a test sets that field.
    void SetUp() override {
        ZarnTest::write_text(archive, kArchive);
        ASSERT_TRUE(Zarn::Build::Provenance::generate_signing_seed(seed).has_value());
    }

    // The smallest valid package upload. Optional fields are empty or false, so a header that
    // appears in a request can be traced to a field the test set.
    PublishOptions package_options() const {
        return PublishOptions{.registry_url = server.url(),
                              .name = "demo",
                              .version = "1.0.0",
                              .archive_path = archive,
                              .description = {},
                              .private_package = false,
                              .token = {},
                              .signing_seed = {}};
    }
    // Uses the same archive file as its artifact, so both kinds of upload share one expected
    // digest and body.
    BinaryPublishOptions binary_options() const {
        return BinaryPublishOptions{.registry_url = server.url(),
                                    .name = "demo",
                                    .version = "1.0.0",
                                    .variant_id = "linux-x86_64",
                                    .artifact_path = archive,
                                    .signing_seed = {},
                                    .token = {}};
    }
    // The only request the server saw.
    Recorded only_request() {
        // Stops the server, so call it once, after the last publish. EXPECT is used because the
        // fatal ASSERT form cannot return from a function with a value; an empty Recorded is
        // returned instead, and the caller's comparison then fails without indexing an empty list.
        const auto requests = server.stop_and_take_requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Recorded{} : split(requests[0]);
    }

    ZarnTest::FakeServer server;
    // Must stay above archive and seed: members are initialized in declaration order, and both
    // paths are built from it.
    ZarnTest::ScratchDir dir{"registry-publish"};
    std::filesystem::path archive = dir / "demo.tar";
    std::filesystem::path seed = dir / "seed";
};

// Sets every optional field, so this request shows the full header set of a package upload.
TEST_F(BuildRegistryClientPublish, PackageUploadCarriesItsHeadersInNameOrder) {
    PublishOptions options = package_options();
    options.token = "tok";
    options.description = "a demo";
    options.private_package = true;
    options.signing_seed = seed;
    server.reply_status(201, R"({"status":"created"})");
    auto published = publish_package_archive(options);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    // The digest handed back is that of the archive's bytes; the queued reply does not contain
    // one.
    EXPECT_EQ(published->sha256, digest_of(kArchive));
    EXPECT_FALSE(published->already_published);

    // Signs the name, version and digest again with the same seed. Comparing the result with the
    // sent header relies on the same input and seed giving the same signature.
    const std::string signature = *Zarn::Build::Provenance::sign_package("demo", "1.0.0", digest_of(kArchive), seed);
    const std::string key = *Zarn::Build::Provenance::public_key_from_seed(seed);
    const Recorded request = only_request();
    // Comparing whole vectors checks the order and also that no further header follows
    // Content-Length.
    EXPECT_EQ(request.headers, (std::vector<std::string>{
                                   "Authorization: Bearer tok",
                                   "X-Content-SHA256: " + digest_of(kArchive),
                                   "X-Package-Description: a demo",
                                   "X-Package-Private: true",
                                   "X-Package-Public-Key: " + key,
                                   "X-Package-Signature: " + signature,
                               }));
    EXPECT_EQ(request.body, kArchive);
}

TEST_F(BuildRegistryClientPublish, PlainPackageUploadSendsOnlyTheDigest) {
    // An archive the registry already holds is a success, told apart from a new upload only by
    // already_published.
    server.reply_status(200, R"({"status":"already_published"})");
    auto published = publish_package_archive(package_options());
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_TRUE(published->already_published);
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("PUT /api/v1/packages/demo/1.0.0 HTTP/1.1\r\n")) << requests[0];
    // Unset options send no header. That includes private_package: false is expressed by leaving
    // X-Package-Private out, not by sending "false".
    EXPECT_EQ(split(requests[0]).headers, std::vector<std::string>{"X-Content-SHA256: " + digest_of(kArchive)});
}

TEST_F(BuildRegistryClientPublish, BinaryUploadCarriesItsHeadersInNameOrder) {
    BinaryPublishOptions options = binary_options();
    options.token = "tok";
    options.signing_seed = seed;
    // The pre-release and build parts both reach the path as written, with the plus sign left
    // unescaped.
    options.version = "1.2.3-rc.1+build.5";
    server.reply_status(201, "{}");
    auto published = publish_binary_variant(options);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    // The binary upload returns the digest itself, where the package upload returns a struct
    // around it.
    EXPECT_EQ(*published, digest_of(kArchive));

    // Rebuilds the exact text a binary signature covers: a tag line, the variant id, then the
    // prefixed digest. The final newline is part of it, and changing any byte here or in the
    // client makes the signatures differ.
    const std::string message = "qel-binary-v1\nlinux-x86_64\nsha256:" + digest_of(kArchive) + "\n";
    const std::string signature = *Zarn::Build::Provenance::sign_message(ZarnTest::as_bytes(message), seed);
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(
        requests[0].starts_with("PUT /api/v1/packages/demo/1.2.3-rc.1+build.5/binaries/linux-x86_64 HTTP/1.1\r\n"))
        << requests[0];
    const std::string key = *Zarn::Build::Provenance::public_key_from_seed(seed);
    // Sorting by name puts the X-Binary headers before X-Content-SHA256, while in a package upload
    // the digest comes before the X-Package headers.
    EXPECT_EQ(split(requests[0]).headers, (std::vector<std::string>{
                                              "Authorization: Bearer tok",
                                              "X-Binary-Public-Key: " + key,
                                              "X-Binary-Signature: " + signature,
                                              "X-Content-SHA256: " + digest_of(kArchive),
                                          }));
    EXPECT_EQ(split(requests[0]).body, kArchive);
}

// Each case must fail before anything reaches the server. No reply is queued, and the recorded
// requests are checked once at the end for all cases.
TEST_F(BuildRegistryClientPublish, RefusalsSendNothing) {
    const auto oversized = dir / "oversized";
    // The limit is 16777216 bytes, so this file has 16777217, the smallest size that must be
    // refused.
    ZarnTest::write_text(oversized, std::string(kMaxPublishBytes + 1, 'x'));

    struct Case {
        std::string what;
        // Both uploads are reduced to a digest string so that they fit one table.
        std::function<Zarn::Result::Result<std::string>()> publish;
        SystemErrorCode code;
        std::string message;  // exact unless empty
    };
    // Takes a function that spoils the options and returns a callable for the table. The options
    // are built when the case runs, from fresh defaults, so one case cannot affect another.
    const auto package = [this](auto edit) {
        return [this, edit]() -> Zarn::Result::Result<std::string> {
            PublishOptions options = package_options();
            edit(options);
            // A refusal leaves the lambda here with its error; on success only the digest is
            // passed on.
            return ZARN_TRY(publish_package_archive(options)).sha256;
        };
    };
    const auto binary = [this](auto edit) {
        return [this, edit]() -> Zarn::Result::Result<std::string> {
            BinaryPublishOptions options = binary_options();
            edit(options);
            return publish_binary_variant(options);
        };
    };
    using enum SystemErrorCode;
    // The first row breaks the version and the URL at once, and its expected message proves that
    // the version is checked first. The two CRLF rows expect the offending header to be named,
    // since a line break in a value would otherwise begin a new header line.
    const std::vector<Case> cases = {
        {"v prefix before a bad URL",
         package([](PublishOptions& o) { o.version = "v1.2.3", o.registry_url = "ftp://x"; }), InvalidArgument,
         "publish version must be strict SemVer (X.Y.Z)"},
        {"binary version", binary([](BinaryPublishOptions& o) { o.version = "1.2"; }), InvalidArgument,
         "binary variant version must be strict SemVer"},
        {"empty variant", binary([](BinaryPublishOptions& o) { o.variant_id.clear(); }), InvalidArgument,
         "binary variant id must not be empty"},
        {"one byte over", package([&](PublishOptions& o) { o.archive_path = oversized; }), LimitExceeded,
         "FileSystem::read_file: '" + oversized.string() + "' (16777217 bytes) exceeds limit (16777216)"},
        {"binary one byte over", binary([&](BinaryPublishOptions& o) { o.artifact_path = oversized; }), LimitExceeded,
         ""},
        {"missing archive", package([&](PublishOptions& o) { o.archive_path = dir / "absent"; }), NotFound, ""},
        {"missing seed", package([&](PublishOptions& o) { o.signing_seed = dir / "absent-seed"; }), NotFound, ""},
        {"description with CRLF", package([](PublishOptions& o) { o.description = "a\r\nX-Evil: 1"; }), InvalidArgument,
         "registry client: header 'X-Package-Description' holds CR, LF or NUL"},
        {"token with CRLF", binary([](BinaryPublishOptions& o) { o.token = "t\r\nX-Evil: 1"; }), InvalidArgument,
         "registry client: header 'Authorization' holds CR, LF or NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = c.publish();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, static_cast<int>(c.code)) << result.error().message;
        // Rows with an empty message check the error code alone.
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
    }
    EXPECT_TRUE(server.stop_and_take_requests().empty());
}

TEST_F(BuildRegistryClientPublish, SeedErrorsComeBackUnchanged) {
    const auto malformed_seed = dir / "malformed-seed";
    ZarnTest::write_text(malformed_seed, "not a seed\n");
    // The expected error is obtained from the key function rather than spelled out, so the test
    // still holds if its wording changes. Publishing must return the same message and code without
    // wrapping them.
    const auto expected = Zarn::Build::Provenance::public_key_from_seed(malformed_seed);
    ASSERT_FALSE(expected.has_value());
    PublishOptions options = package_options();
    options.signing_seed = malformed_seed;
    auto published = publish_package_archive(options);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message, expected.error().message);
    EXPECT_EQ(published.error().code, expected.error().code);
    EXPECT_TRUE(server.stop_and_take_requests().empty());
}

TEST_F(BuildRegistryClientPublish, ArchiveOfExactlyTheLimitGoesOut) {
    // The limit is inclusive: exactly 16777216 bytes are accepted, and one more is refused in
    // RefusalsSendNothing.
    ZarnTest::write_text(archive, std::string(kMaxPublishBytes, 'a'));
    server.reply_status(201, "{}");
    auto published = publish_package_archive(package_options());
    ASSERT_TRUE(published.has_value()) << published.error().message;
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nContent-Length: 16777216\r\n"), std::string::npos);
    // Checks the bytes received as well as the announced length, so an upload cut short would be
    // noticed.
    EXPECT_EQ(split(requests[0]).body.size(), kMaxPublishBytes);
}

// Only 409 has a code of its own. The others, even 404 and 500, become PermissionDenied, which
// differs from most of the mappings for queries and management calls.
TEST_F(BuildRegistryClientPublish, FailedStatusesMapToAlreadyExistsOrPermissionDenied) {
    using enum SystemErrorCode;
    for (const auto& [status, code] : std::vector<std::pair<int, SystemErrorCode>>{{409, AlreadyExists},
                                                                                   {400, PermissionDenied},
                                                                                   {401, PermissionDenied},
                                                                                   {404, PermissionDenied},
                                                                                   {413, PermissionDenied},
                                                                                   {422, PermissionDenied},
                                                                                   {500, PermissionDenied}}) {
        SCOPED_TRACE(status);
        // A reply is queued right before each upload, so every status is used twice: first for the
        // package, then for the binary.
        server.reply_status(status, R"({"error":{"code":"x"}})");
        auto package = publish_package_archive(package_options());
        ASSERT_FALSE(package.has_value());
        EXPECT_EQ(package.error().code, static_cast<int>(code));
        // Package errors include the reply body, so for 409 the text ends in "HTTP 409: " followed
        // by the JSON as sent.
        EXPECT_EQ(package.error().message, fmt::format("registry publish demo@1.0.0 failed with HTTP {}: {}", status,
                                                       R"({"error":{"code":"x"}})"));
        server.reply_status(status, "body");
        auto binary = publish_binary_variant(binary_options());
        ASSERT_FALSE(binary.has_value());
        EXPECT_EQ(binary.error().code, static_cast<int>(code));
        // Binary errors name the variant but leave out the reply body, so the word "body" must not
        // appear.
        EXPECT_EQ(binary.error().message,
                  fmt::format("registry binary publish demo@1.0.0/linux-x86_64 failed with HTTP {}", status));
    }
}

TEST_F(BuildRegistryClientPublish, PeerThatClosesWithoutAnsweringIsNoSuccess) {
    // An empty reply has no HTTP head at all, so it is reported as malformed rather than as a
    // status.
    server.reply("");
    auto package = publish_package_archive(package_options());
    ASSERT_FALSE(package.has_value());
    EXPECT_EQ(package.error().code, static_cast<int>(SystemErrorCode::IoError));
    EXPECT_EQ(package.error().message, "registry client: malformed HTTP response");
    server.reply("");
    EXPECT_FALSE(publish_binary_variant(binary_options()).has_value());
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(split(requests[0]).body, kArchive);  // the whole upload was read first
}

}  // namespace
