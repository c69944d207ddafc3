// Binary variant materialisation against a running registry: a signed variant published over HTTP,
// its artifact placed in the binary cache, reused, repaired, refused, and the token kept to its registry.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "FetchFixtures.hpp"
#include "Zarn/Build/Package/BinaryMaterialization.hpp"
#include "Zarn/Build/Package/RegistryDownloads.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/LoopbackSocket.hpp"
#include "support/PublishFixture.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;
using ZarnTest::digest_of;

// RFC 8032, section 7.1, TEST 2, and the public key of another seed.
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// Sent with the upload and listed by published(). A test that trusts this key accepts the variant
// signed with kSeed.
constexpr std::string_view kPublicKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// A well-formed key that did not sign the artifact, so trusting it alone must lead to a refusal.
constexpr std::string_view kOtherKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kArtifact = "prebuilt library bytes\n";
// Part of the signed message as well as of the upload and download paths, so all three must use
// this same text.
constexpr std::string_view kVariant = "linux-x86_64";

// The fields left empty here are left empty in published() too. Matching compares all ten texts,
// so a field set in only one of the two places makes every variant incompatible.
BinaryCompatibilityKey build_key() {
    BinaryCompatibilityKey key;
    key.os = "linux";
    key.architecture = "x86_64";
    key.compiler = "gcc";
    key.cxx_stdlib = "libstdc++";
    return key;
}

class BuildFetchBinary : public ZarnTest::PublishFixture {
  protected:
    // The steps depend on each other: the port is known only once the server runs, and
    // publish_signed() needs both the running server and the seed file. A fatal failure in here
    // makes GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(service);
        ASSERT_TRUE(Zarn::Build::Provenance::signing_available());
        auto started = service->start_http();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        url = "http://127.0.0.1:" + std::to_string(service->bound_port());
        ZarnTest::write_text(scratch / "seed", std::string(kSeed) + "\n");
        publish_signed("demo", false);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, hence the null check. One test stops the server
        // itself, so this may be the second stop.
        if (service) service->stop_http();
    }

    // A release of `package` and its variant signed by the test key, the variant sent as a plain HTTP PUT.
    void publish_signed(const std::string& package, bool is_private) {
        // The release is created before its variant is uploaded. The ASSERT macros only return
        // from this function, so a test that calls it directly carries on after a failure.
        auto release = publish(package, "1.0.0", demo_tar, alice).header("x-content-sha256", demo_sha);
        if (is_private) release.header("x-package-private", "true");
        ASSERT_EQ(call(release).status, 201);
        // The signature covers the variant id and the artifact digest, but not the package name.
        // Ed25519 signing is deterministic, so "demo" and "secret" get the same signature.
        const std::string message = Zarn::Build::Provenance::canonical_binary_message(kVariant, digest_of(kArtifact));
        const auto signature = Zarn::Build::Provenance::sign_message(ZarnTest::as_bytes(message), scratch / "seed");
        ASSERT_TRUE(signature.has_value()) << signature.error().message;
        // The request is written out byte by byte, so the digest and Content-Length headers are
        // computed from kArtifact and stay right if that text changes.
        const std::string request =
            "PUT /api/v1/packages/" + package + "/1.0.0/binaries/" + std::string(kVariant) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice +
            "\r\nx-content-sha256: " + digest_of(kArtifact) + "\r\nx-binary-signature: " + *signature +
            "\r\nx-binary-public-key: " + std::string(kPublicKey) +
            "\r\nContent-Length: " + std::to_string(kArtifact.size()) + "\r\n\r\n" + std::string(kArtifact);
        const std::string answer = Zarn::Testing::exchange_raw(service->bound_port(), request);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
        // Kept for published(), which lists the variant with the signature that was uploaded.
        signed_signature = *signature;
    }

    // The published variant as a caller lists it, fetched from `download_url`.
    [[nodiscard]] BinaryVariantMeta published(const std::string& package = "demo") const {
        // Only the fields that build_key() sets are filled in for matching. The rest describe
        // where the artifact lies and who signed it.
        BinaryVariantMeta meta;
        meta.variant_id = std::string(kVariant);
        meta.os = "linux";
        meta.architecture = "x86_64";
        meta.compiler = "gcc";
        meta.cxx_stdlib = "libstdc++";
        meta.sha256 = digest_of(kArtifact);
        meta.download_url =
            url + "/api/v1/packages/" + package + "/1.0.0/binaries/" + std::string(kVariant) + "/download";
        meta.signature = signed_signature;
        meta.public_key = std::string(kPublicKey);
        return meta;
    }

    // With an empty `keys` list the tests below expect materialisation to go ahead, so passing {}
    // leaves the signer out of the picture. The token is tied to this fixture's registry through
    // registry_url.
    [[nodiscard]] BinaryFetchOptions options_for(const fs::path& cache, std::vector<std::string> keys) const {
        return {.cache_root = cache, .trusted_keys = std::move(keys), .auth = {alice}, .registry_url = url};
    }

    ZarnTest::ScratchDir scratch{"zarn_fetch_binary_"};
    std::string url;
    std::string signed_signature;
};

TEST_F(BuildFetchBinary, TrustedVariantIsCachedRepairedAndServedWithoutTheRegistry) {
    const fs::path cache = scratch / "cache";
    // The cache names a file by the digest of its content, under "binaries".
    const fs::path target = cache / "binaries" / digest_of(kArtifact);
    const auto options = options_for(cache, {std::string(kPublicKey)});
    // Listed first, so the test fails if the first variant is taken without comparing its fields
    // to the key.
    BinaryVariantMeta incompatible = published();
    incompatible.variant_id = "macos";
    incompatible.os = "macos";
    const std::vector<BinaryVariantMeta> variants{incompatible, published()};

    auto chosen = materialize_binary_variant(build_key(), variants, options);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(*chosen, published());
    EXPECT_EQ(ZarnTest::read_text(target), kArtifact);
    EXPECT_EQ(digest_of(ZarnTest::read_text(target)), target.filename().string());

    // The file keeps its name but no longer has the matching digest. Its presence must not count
    // as a hit: the content has to be checked and fetched again.
    ZarnTest::write_text(target, "damaged");
    chosen = materialize_binary_variant(build_key(), variants, options);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(ZarnTest::read_text(target), kArtifact);

    // With the registry down, the third call can succeed only from the repaired cache file.
    service->stop_http();
    chosen = materialize_binary_variant(build_key(), variants, options);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(chosen->variant_id, kVariant);
}

TEST_F(BuildFetchBinary, RefusalsLeaveTheCacheAsItWas) {
    const fs::path cache = scratch / "cache";
    // The variant is validly signed, but by a key outside the list. The refusal must come before
    // anything is written, so not even the cache root may appear.
    auto untrusted =
        materialize_binary_variant(build_key(), {published()}, options_for(cache, {std::string(kOtherKey)}));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    EXPECT_EQ(untrusted.error().message,
              "binary variant 'linux-x86_64' is not signed by a trusted key (untrusted_key)");
    EXPECT_FALSE(fs::exists(cache));

    BinaryVariantMeta odd_digest = published();
    // Not a SHA-256 text at all, so it is rejected as an argument before the cache is created.
    odd_digest.sha256 = "xyz";
    auto bad_digest = materialize_binary_variant(build_key(), {odd_digest}, options_for(cache, {}));
    ASSERT_FALSE(bad_digest.has_value());
    EXPECT_EQ(bad_digest.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    EXPECT_FALSE(fs::exists(cache));

    // An upper-case digest never names a cached file and fails the download's own check.
    BinaryVariantMeta upper = published();
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto mismatch = materialize_binary_variant(build_key(), {upper}, options_for(cache, {}));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message,
              "binary artifact SHA-256 mismatch: expected " + upper.sha256 + ", got " + digest_of(kArtifact));

    // Not a regular file: the download is attempted and its write error comes back.
    const fs::path target = cache / "binaries" / digest_of(kArtifact);
    // A non-empty directory stands where the artifact file should go, so the file cannot be put in
    // place.
    fs::create_directories(target / "inside");
    // Calling the downloader directly on the same blocked path yields the error to compare with,
    // so the test need not spell out a text that may depend on the system.
    const auto expected = download_binary_artifact(published().download_url, digest_of(kArtifact), target, {}, {});
    ASSERT_FALSE(expected.has_value());
    auto blocked = materialize_binary_variant(build_key(), {published()}, options_for(cache, {}));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, expected.error().message);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(BuildFetchBinary, TokenGoesOnlyToItsRegistry) {
    publish_signed("secret", true);
    const fs::path cache = scratch / "cache";
    // Control case: the same private artifact is served when the token belongs to this registry.
    auto own = materialize_binary_variant(build_key(), {published("secret")}, options_for(cache, {}));
    ASSERT_TRUE(own.has_value()) << own.error().message;

    // Told the token belongs elsewhere, the client withholds it and the private artifact is refused.
    BinaryFetchOptions elsewhere = options_for(scratch / "cache2", {});
    // The host is the same and only the port differs from the download URL, so the port must count
    // when deciding whether the token may be sent. The separate cache directory keeps the copy
    // fetched above from answering.
    elsewhere.registry_url = "http://127.0.0.1:1";
    auto withheld = materialize_binary_variant(build_key(), {published("secret")}, elsewhere);
    ASSERT_FALSE(withheld.has_value());
    // The prefix "HTTP 40" accepts 401, 403 or 404, so the test does not fix how the registry
    // words its refusal.
    EXPECT_NE(withheld.error().message.find("failed with HTTP 40"), std::string::npos) << withheld.error().message;

    // A variant served from another port never sees the token.
    const fs::path served = scratch / "served";
    fs::create_directories(served);
    // The mirror holds the same bytes, so the digest in the variant still fits and only the origin
    // changes.
    ZarnTest::write_text(served / "artifact.bin", kArtifact);
    const ZarnTest::StaticFileServer mirror(served);
    BinaryVariantMeta mirrored = published();
    mirrored.download_url = mirror.url("artifact.bin");
    auto foreign = materialize_binary_variant(build_key(), {mirrored}, options_for(scratch / "cache3", {}));
    ASSERT_TRUE(foreign.has_value()) << foreign.error().message;
    // Comparing the whole list proves two things: there was exactly one request, and its
    // Authorization header was empty.
    EXPECT_EQ(mirror.requests(), std::vector<std::string>{"GET /artifact.bin auth="});
}

}  // namespace
