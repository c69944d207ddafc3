// The queries and downloads against a running registry: releases, details, variants, bytes, refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Package/RegistryDownloads.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/PublishFixture.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;
using ZarnTest::digest_of;

// Runs the registry client's read calls against a live HTTP service. SetUp starts the service on a
// loopback port and publishes one archive under two versions, and the tests then query and
// download through the resulting URL. Whatever more a test needs, such as binary variants or a
// private package, it seeds with the fixture's own requests before calling the client. Both the
// returned values and the error codes and texts are compared, so a change in how a status maps to
// an error shows up here.
constexpr std::string_view kArtifact = "binary artifact bytes";

class BuildRegistryClientLive : public ZarnTest::PublishFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service);
        auto started = service->start_http();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        url = "http://127.0.0.1:" + std::to_string(service->bound_port());
        // The versions differ only in build metadata and share one archive and digest, so the
        // tests can tell whether "+build.5" survives as a separate release.
        for (const std::string_view version : {"1.0.0", "1.0.0+build.5"}) {
            ASSERT_EQ(call(publish("demo", version, demo_tar, alice).header("x-content-sha256", demo_sha)).status, 201);
        }
    }
    void TearDown() override {
        // TearDown also runs when the first assertion in SetUp fails, and service is null then.
        if (service) service->stop_http();
    }

    // Variants always go to release 1.0.0. A failed ASSERT here leaves only this helper, so the
    // calling test carries on with its next line.
    void upload_variant(std::string_view variant) {
        ASSERT_EQ(call(publish_variant("demo", "1.0.0", variant, kArtifact, alice)
                           .header("x-content-sha256", digest_of(kArtifact)))
                      .status,
                  201);
    }

    std::string url;
};

TEST_F(BuildRegistryClientLive, ReleasesDetailsAndVariants) {
    auto releases = fetch_package_releases(url, "demo", {alice});
    ASSERT_TRUE(releases.has_value()) << releases.error().message;
    ASSERT_EQ(releases->size(), 2u);
    for (const ReleaseRecord& release : *releases) {
        EXPECT_EQ(release.sha256, demo_sha);
        EXPECT_FALSE(release.yanked);
        EXPECT_FALSE(release.signature.has_value());
        // The expected text comes from the parsed build part, so the check does not depend on the
        // order in which the two releases are listed.
        const std::string text = release.version.build.empty() ? "1.0.0" : "1.0.0+build.5";
        EXPECT_EQ(release.download_url, url + "/api/v1/packages/demo/" + text + "/download");
    }

    // An empty token is enough for a public package. The count below is 0 because no variant has
    // been uploaded yet.
    auto detail = fetch_release_detail(url, "demo", "1.0.0+build.5", {});
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    EXPECT_EQ(detail->version, "1.0.0+build.5");
    EXPECT_EQ(detail->size_bytes, static_cast<std::int64_t>(demo_tar.size()));
    EXPECT_EQ(detail->binary_count, 0u);

    upload_variant("linux-x86_64");
    upload_variant("old");
    ASSERT_EQ(call(ZarnTest::Req("POST", "/api/v1/packages/demo/1.0.0/binaries/old/yank").bearer(alice)).status, 200);
    detail = fetch_release_detail(url, "demo", "1.0.0", {alice});
    ASSERT_TRUE(detail.has_value());
    // The count includes yanked variants: "linux-x86_64" plus the yanked "old" makes 2.
    EXPECT_EQ(detail->binary_count, 2u);

    // With false as the last argument the yanked "old" is left out and one entry remains; the same
    // query with true returns both.
    auto current = fetch_binary_variants(url, "demo", "1.0.0", {}, false);
    ASSERT_TRUE(current.has_value()) << current.error().message;
    ASSERT_EQ(current->size(), 1u);
    EXPECT_EQ((*current)[0].variant_id, "linux-x86_64");
    auto all = fetch_binary_variants(url, "demo", "1.0.0", {}, true);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);

    // The extra slash at the end of the base URL must not change the request that results.
    auto binary = fetch_binary_detail(url + "/", "demo", "1.0.0", "linux-x86_64", {alice});
    ASSERT_TRUE(binary.has_value()) << binary.error().message;
    EXPECT_EQ(binary->variant_id, "linux-x86_64");
    EXPECT_EQ(binary->sha256, digest_of(kArtifact));
    EXPECT_EQ(binary->size_bytes, static_cast<std::int64_t>(kArtifact.size()));
}

TEST_F(BuildRegistryClientLive, RefusalsOfTheRegistry) {
    auto missing = fetch_release_detail(url, "demo", "9.9.9", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));

    // The private header makes reads depend on the token: the anonymous query below fails, and the
    // same query with alice's token succeeds.
    ASSERT_EQ(call(publish("secret", "1.0.0", demo_tar, alice)
                       .header("x-content-sha256", demo_sha)
                       .header("x-package-private", "true"))
                  .status,
              201);
    auto anonymous = fetch_package_releases(url, "secret", {});
    ASSERT_FALSE(anonymous.has_value());
    EXPECT_EQ(anonymous.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    // Only the start is compared, because the text after the colon is not fixed by this test.
    EXPECT_TRUE(anonymous.error().message.starts_with("registry GET /api/v1/packages/secret failed with HTTP 401: "))
        << anonymous.error().message;
    EXPECT_TRUE(fetch_package_releases(url, "secret", {alice}).has_value());

    // A revoked token is refused before routing, on a public read too.
    std::vector<std::string> bobs_tokens;
    // The ids are collected first and revoked in a second loop, so the token table is not changed
    // while it is being walked.
    for (const auto& [id, token] : service->tokens) {
        if (token.username == "bob") bobs_tokens.push_back(id);
    }
    for (const auto& id : bobs_tokens) service->tokens.revoke(id);
    auto revoked = fetch_package_releases(url, "demo", {bob});
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    EXPECT_NE(revoked.error().message.find("HTTP 401"), std::string::npos);
    // The refused token itself must not appear in the error text.
    EXPECT_EQ(revoked.error().message.find(bob), std::string::npos);
}

TEST_F(BuildRegistryClientLive, DownloadsWithDigestChecks) {
    const ZarnTest::ScratchDir dir("registry-live-download");
    const auto destination = dir / "deps/demo-1.0.0.tar";
    auto written = download_release_archive(url, "demo", "1.0.0+build.5", demo_sha, destination, {alice});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(ZarnTest::read_text(destination), demo_tar);

    std::string upper_sha = demo_sha;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest comparison is case-sensitive: the right digest in upper case counts as a
    // mismatch, and the message repeats it as it was given.
    auto wrong = download_release_archive(url, "demo", "1.0.0", upper_sha, destination, {alice});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    EXPECT_EQ(wrong.error().message,
              "registry archive SHA-256 mismatch for demo@1.0.0: expected " + upper_sha + ", got " + demo_sha);
    // Both versions carry the same archive, so this shows that the earlier file is still there and
    // whole after the refused download.
    EXPECT_EQ(ZarnTest::read_text(destination), demo_tar);

    auto missing = download_release_archive(url, "demo", "9.9.9", "", dir / "missing", {alice});
    ASSERT_FALSE(missing.has_value());
    // An archive download reports a 404 as IoError, whereas the detail query and the artifact
    // download below report it as NotFound. Callers cannot test for one code across all three.
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::IoError));
    EXPECT_EQ(missing.error().message, "registry download demo@9.9.9 failed with HTTP 404");

    upload_variant("linux-x86_64");
    const std::string artifact_url = url + "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download";
    auto artifact = download_binary_artifact(artifact_url, digest_of(kArtifact), dir / "bin", {alice}, url);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message;
    EXPECT_EQ(ZarnTest::read_text(dir / "bin"), kArtifact);

    // The artifact call takes a complete URL, and its error text repeats that URL in place of a
    // package name and version.
    const std::string absent_url = url + "/api/v1/packages/demo/1.0.0/binaries/none/download";
    auto absent = download_binary_artifact(absent_url, "", dir / "none", {alice}, url);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().code, static_cast<int>(SystemErrorCode::NotFound));
    EXPECT_EQ(absent.error().message, "binary artifact GET " + absent_url + " failed with HTTP 404");
}

}  // namespace
