// Publishing, tokens, owners, yanking and the build queue against a running registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Package/RegistryManagement.hpp"
#include "Zarn/Build/Package/RegistryPublishing.hpp"
#include "Zarn/Build/Package/RegistryWorkers.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Build/Provenance/SigningSeed.hpp"
#include "Zarn/Build/Provenance/TrustDecision.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/PublishFixture.hpp"
#include "support/RegistrySeed.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::Build::Provenance::TrustDecision;
using Zarn::System::SystemErrorCode;
using ZarnTest::digest_of;

// Drives the client's write calls against a live HTTP service: publishing, tokens, owners, yanking
// and action leases. SetUp mints two tokens and writes two different archives, an artifact and a
// signing seed to a scratch directory, and the option builders turn these into publish requests.
// Order matters within the tests: a release must exist before a variant, owner query or yank can
// succeed, and an action record must be stored before it can be leased. The lease token then links
// the renewals and the final result.
bool is_lower_hex(std::string_view text) {
    // An empty text passes too, so the callers check the length separately.
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class BuildRegistryClientLiveWrites : public ZarnTest::RegistryFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service);
        auto started = service->start_http();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        url = "http://127.0.0.1:" + std::to_string(service->bound_port());
        // Both tokens belong to the user "admin" and differ only in scopes, which is how the token
        // test tells them apart. That test also expects exactly these two, so minting another here
        // would break it.
        admin = mint("admin", {"admin", "publish", "read"});
        reader = mint("admin", {"read"});
        // The two archives have different contents and so different digests, which the conflict
        // tests rely on.
        ZarnTest::write_text(demo_tar, ZarnTest::small_tar("hello\n"));
        ZarnTest::write_text(other_tar, ZarnTest::small_tar("other\n"));
        ZarnTest::write_text(artifact, "binary artifact bytes");
        ASSERT_TRUE(Zarn::Build::Provenance::generate_signing_seed(seed).has_value());
    }
    void TearDown() override {
        // SetUp may have stopped at its first assertion, in which case there is no service to
        // stop.
        if (service) service->stop_http();
    }

    // Builds a request without a signing seed; a test that wants a signature sets the seed on its
    // own copy.
    PublishOptions publish_options(std::string_view version, const std::filesystem::path& archive) const {
        return PublishOptions{.registry_url = url,
                              .name = "demo",
                              .version = std::string(version),
                              .archive_path = archive,
                              .description = "a demo",
                              .private_package = false,
                              .token = admin,
                              .signing_seed = {}};
    }
    // The variant id is fixed, so two calls with the same version address the same variant. The
    // conflict test depends on that.
    BinaryPublishOptions variant_options(std::string_view version) const {
        return BinaryPublishOptions{.registry_url = url,
                                    .name = "demo",
                                    .version = std::string(version),
                                    .variant_id = "linux-x86_64",
                                    .artifact_path = artifact,
                                    .signing_seed = {},
                                    .token = admin};
    }

    std::string url;
    std::string admin;   // $T: "admin", "publish" and "read"
    std::string reader;  // $U: "read"
    // Must stay above the four paths below: members are initialised in declaration order, and each
    // path is built from this directory.
    ZarnTest::ScratchDir files{"registry-live-writes"};
    std::filesystem::path demo_tar = files / "demo.tar";
    std::filesystem::path other_tar = files / "other.tar";
    std::filesystem::path artifact = files / "artifact.bin";
    std::filesystem::path seed = files / "seed";
};

TEST_F(BuildRegistryClientLiveWrites, PublishingIsImmutableAndSigned) {
    PublishOptions first = publish_options("1.0.0", demo_tar);
    first.signing_seed = seed;
    auto created = publish_package_archive(first);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_FALSE(created->already_published);
    EXPECT_EQ(created->sha256, digest_of(ZarnTest::read_text(demo_tar)));
    // Sending the same bytes again is a success, not a conflict, even though this request has no
    // signing seed. The flag is what tells the caller that nothing new was created.
    auto again = publish_package_archive(publish_options("1.0.0", demo_tar));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(again->already_published);
    EXPECT_EQ(again->sha256, created->sha256);

    // The same version with other bytes is refused: HTTP 409 becomes AlreadyExists.
    auto conflict = publish_package_archive(publish_options("1.0.0", other_tar));
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().code, static_cast<int>(SystemErrorCode::AlreadyExists));
    EXPECT_TRUE(conflict.error().message.starts_with("registry publish demo@1.0.0 failed with HTTP 409: "))
        << conflict.error().message;
    EXPECT_NE(conflict.error().message.find("immutable_conflict"), std::string::npos);

    // The archive just refused for 1.0.0 is accepted under a new version, so the conflict belongs
    // to the version and not to the bytes. This version also carries both a prerelease and a build
    // part through the URL.
    auto prerelease = publish_package_archive(publish_options("1.2.3-rc.1+build.5", other_tar));
    ASSERT_TRUE(prerelease.has_value()) << prerelease.error().message;
    EXPECT_FALSE(prerelease->already_published);
    auto prerelease_detail = fetch_release_detail(url, "demo", "1.2.3-rc.1+build.5", {});
    ASSERT_TRUE(prerelease_detail.has_value()) << prerelease_detail.error().message;
    EXPECT_EQ(prerelease_detail->sha256, prerelease->sha256);

    // The signature stored with the first upload is the client's, and verifies under its key.
    const std::string key = *Zarn::Build::Provenance::public_key_from_seed(seed);
    auto detail = fetch_release_detail(url, "demo", "1.0.0", {});
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    // Signing the same name, version and digest again must give the identical signature. It also
    // shows that the unsigned repeat above did not replace the stored one.
    EXPECT_EQ(detail->signature, *Zarn::Build::Provenance::sign_package("demo", "1.0.0", created->sha256, seed));
    EXPECT_EQ(detail->public_key, key);
    // The key derived from the local seed is passed beside the one the registry returned, so
    // Verified ties the two together. A missing signature or key becomes an empty text here
    // instead of a read from an empty optional.
    auto package_trust = Zarn::Build::Provenance::verify_trusted_package_signature(
        "demo", "1.0.0", {detail->sha256, detail->signature.value_or(""), detail->public_key.value_or("")}, {key});
    ASSERT_TRUE(package_trust.has_value()) << package_trust.error().message;
    EXPECT_EQ(*package_trust, TrustDecision::Verified);

    BinaryPublishOptions variant = variant_options("1.0.0");
    variant.signing_seed = seed;
    auto variant_digest = publish_binary_variant(variant);
    ASSERT_TRUE(variant_digest.has_value()) << variant_digest.error().message;
    // The call returns the digest of the artifact file, whose contents SetUp wrote.
    EXPECT_EQ(*variant_digest, digest_of("binary artifact bytes"));
    auto binary = fetch_binary_detail(url, "demo", "1.0.0", "linux-x86_64", {});
    ASSERT_TRUE(binary.has_value()) << binary.error().message;
    // The binary check is given the variant id and digest, but no package name or version, unlike
    // the package check above.
    auto binary_trust = Zarn::Build::Provenance::verify_trusted_binary_signature(
        {binary->variant_id, binary->sha256, binary->signature.value_or(""), binary->public_key.value_or("")}, {key});
    ASSERT_TRUE(binary_trust.has_value()) << binary_trust.error().message;
    EXPECT_EQ(*binary_trust, TrustDecision::Verified);
}

TEST_F(BuildRegistryClientLiveWrites, PublishRefusalsOfTheRegistry) {
    // The variant uploads further down need this release to exist.
    ASSERT_TRUE(publish_package_archive(publish_options("1.0.0", demo_tar)).has_value());

    auto no_release = publish_binary_variant(variant_options("9.9.9"));
    ASSERT_FALSE(no_release.has_value());
    // For a binary publish a 404 becomes PermissionDenied, not NotFound, and the message ends at
    // the status.
    EXPECT_EQ(no_release.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    EXPECT_EQ(no_release.error().message, "registry binary publish demo@9.9.9/linux-x86_64 failed with HTTP 404");

    // A version not yet published is used, so the refusal can only come from the missing token and
    // not from a conflict with 1.0.0.
    PublishOptions anonymous = publish_options("2.0.0", demo_tar);
    anonymous.token.clear();
    auto refused = publish_package_archive(anonymous);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    EXPECT_TRUE(refused.error().message.starts_with("registry publish demo@2.0.0 failed with HTTP 401: "))
        << refused.error().message;

    ASSERT_TRUE(publish_binary_variant(variant_options("1.0.0")).has_value());
    ASSERT_TRUE(publish_binary_variant(variant_options("1.0.0")).has_value());  // the same bytes again
    BinaryPublishOptions other_bytes = variant_options("1.0.0");
    // Only the file changes while name, version and variant id stay the same, which makes this a
    // conflict and not a new variant.
    other_bytes.artifact_path = other_tar;
    auto conflict = publish_binary_variant(other_bytes);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().code, static_cast<int>(SystemErrorCode::AlreadyExists));
}

TEST_F(BuildRegistryClientLiveWrites, TokensOwnersAndYanking) {
    auto tokens = fetch_tokens(url, {admin});
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
    ASSERT_EQ(tokens->size(), 2u);
    // Captures tokens by reference, so it searches the newer list after the second fetch. Scopes
    // must match exactly, including their order, and no match gives a default TokenInfo instead of
    // an invalid iterator.
    const auto with_scopes = [&](const std::vector<std::string>& scopes) {
        const auto found = std::ranges::find(*tokens, scopes, &TokenInfo::scopes);
        return found == tokens->end() ? TokenInfo{} : *found;
    };
    const TokenInfo listed_admin = with_scopes({"admin", "publish", "read"});
    // 20 characters are the 4 of "tok_" plus 16 lower-case hex digits.
    EXPECT_EQ(listed_admin.token_id.size(), 20u);
    EXPECT_TRUE(listed_admin.token_id.starts_with("tok_") && is_lower_hex(listed_admin.token_id.substr(4)))
        << listed_admin.token_id;
    EXPECT_EQ(listed_admin.username, "admin");
    EXPECT_FALSE(listed_admin.revoked);
    const TokenInfo listed_reader = with_scopes({"read"});
    // An empty id means the lookup found nothing; stopping here keeps the revocation below from
    // being sent without an id.
    ASSERT_FALSE(listed_reader.token_id.empty());
    EXPECT_FALSE(listed_reader.revoked);

    ASSERT_TRUE(revoke_token(url, listed_reader.token_id, {admin}).has_value());
    tokens = fetch_tokens(url, {admin});
    ASSERT_TRUE(tokens.has_value());
    // A revoked token stays in the list with its flag set; it is not removed.
    EXPECT_TRUE(with_scopes({"read"}).revoked);
    auto missing = revoke_token(url, "tok_missing", {admin});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));
    EXPECT_EQ(missing.error().message, "registry DELETE /api/v1/tokens/tok_missing failed with HTTP 404");

    ASSERT_TRUE(publish_package_archive(publish_options("1.0.0", demo_tar)).has_value());
    auto owners = fetch_package_owners(url, "demo", {});
    ASSERT_TRUE(owners.has_value()) << owners.error().message;
    // The package was created with the admin token, so that token's user is the sole owner.
    EXPECT_EQ(*owners, std::vector<std::string>{"admin"});

    auto yanked = set_release_yanked(url, "demo", "1.0.0", true, {admin});
    ASSERT_TRUE(yanked.has_value()) << yanked.error().message;
    // The value is the release's state after the call: true once yanked, false once restored. A
    // false value is therefore a success, and failure has to be read from has_value().
    EXPECT_TRUE(*yanked);
    // Reads the state back through a separate query, so the check does not rest on the yank call's
    // own answer.
    EXPECT_TRUE(fetch_release_detail(url, "demo", "1.0.0", {})->yanked);
    auto unyanked = set_release_yanked(url, "demo", "1.0.0", false, {admin});
    ASSERT_TRUE(unyanked.has_value()) << unyanked.error().message;
    EXPECT_FALSE(*unyanked);
    EXPECT_FALSE(fetch_release_detail(url, "demo", "1.0.0", {})->yanked);
    auto absent = set_release_yanked(url, "demo", "9.9.9", true, {admin});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().code, static_cast<int>(SystemErrorCode::NotFound));
}

TEST_F(BuildRegistryClientLiveWrites, WorkerLeasesRenewsAndSubmits) {
    const std::string key = digest_of("action");
    // Stores the action record that is leased below. The key "z" is deliberately placed before
    // "action_key" in the body, which matters for the comparison of the leased record.
    ASSERT_EQ(call(ZarnTest::Req("PUT", "/api/v1/cas/actions/" + key)
                       .bearer(admin)
                       .body(R"({"z":1,"action_key":")" + key + R"("})"))
                  .status,
              201);

    // The tab in the platform text has to be escaped to be valid inside a JSON string.
    auto worker = register_worker(url, "linux\tx86", {admin});
    ASSERT_TRUE(worker.has_value()) << worker.error().message;
    const std::string& id = worker->worker_id;
    // Splits an id of the form wrk_digits_hex at its second underscore. For "wrk_17_0123456789ab"
    // this gives 6, so the middle part is 2 characters long and the tail is 19 - 6 - 1 = 12.
    const std::size_t last_underscore = id.rfind('_');
    EXPECT_TRUE(id.starts_with("wrk_")) << id;
    // A position above 4 means at least one character between the underscores; an id with only the
    // first underscore would give 3.
    EXPECT_GT(last_underscore, 4u) << id;
    EXPECT_TRUE(std::ranges::all_of(id.substr(4, last_underscore - 4), [](char c) { return c >= '0' && c <= '9'; }))
        << id;
    EXPECT_EQ(id.size() - last_underscore - 1, 12u) << id;
    EXPECT_TRUE(is_lower_hex(id.substr(last_underscore + 1))) << id;
    EXPECT_GT(worker->registered_epoch, 0);

    auto lease = lease_action(url, key, id, 60, {admin});
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    EXPECT_EQ(lease->action_key, key);
    EXPECT_EQ(lease->worker_id, id);
    EXPECT_EQ(lease->lease_token.size(), 32u);
    EXPECT_TRUE(is_lower_hex(lease->lease_token));
    // The record comes back with its keys in sorted order, not as they were sent, so it cannot be
    // compared with the uploaded text.
    EXPECT_EQ(lease->record, R"({"action_key":")" + key + R"(","z":1})");
    // A held lease is exclusive even towards its own holder: the same worker asking again gets
    // Busy and has to renew instead.
    auto second = lease_action(url, key, id, 60, {admin});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, static_cast<int>(SystemErrorCode::Busy));
    EXPECT_TRUE(second.error().message.starts_with("action lease failed with HTTP 409: ")) << second.error().message;
    EXPECT_NE(second.error().message.find("already_leased"), std::string::npos);

    // 32 zeros have the length and alphabet of a real lease token, so the refusal is about the
    // value and not the form.
    auto wrong = renew_action_lease(url, key, std::string(32, '0'), 60, {admin});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, static_cast<int>(SystemErrorCode::PermissionDenied));
    auto renewed = renew_action_lease(url, key, lease->lease_token, 120, {admin});
    ASSERT_TRUE(renewed.has_value()) << renewed.error().message;
    // Only a lower bound is checked, because the exact expiry depends on when the renewal arrives.
    EXPECT_GE(*renewed, lease->expires_epoch);
    // A renewal of 120 is accepted above while 3601 is refused, so callers must keep within the
    // upper limit.
    auto too_long = renew_action_lease(url, key, lease->lease_token, 3601, {admin});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));

    // A result that is not JSON is refused without using up the lease: the valid record below goes
    // through with the same token.
    auto not_json = submit_action_result(url, key, lease->lease_token, "not json", {admin});
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    const std::string record = R"({"action_key":")" + key + R"("})";
    auto stored = submit_action_result(url, key, lease->lease_token, record, {admin});
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    // A lease token is good for one accepted result; submitting the identical record again gives
    // Busy.
    auto again = submit_action_result(url, key, lease->lease_token, record, {admin});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, static_cast<int>(SystemErrorCode::Busy));

    // An empty queue is an error with the code NotFound, so a polling worker has to treat that
    // code as nothing to do.
    auto empty = lease_queued_action(url, id, 60, {admin});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, static_cast<int>(SystemErrorCode::NotFound));
    // A lease length of 0 is answered with HTTP 400, which this call reports as IoError, while the
    // renewal that was too long came back as InvalidArgument.
    auto zero = lease_action(url, key, id, 0, {admin});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().code, static_cast<int>(SystemErrorCode::IoError));
    EXPECT_NE(zero.error().message.find("HTTP 400"), std::string::npos);
}

// Texts with quotes, backslashes and control bytes reach the registry as valid JSON.
TEST_F(BuildRegistryClientLiveWrites, AwkwardTextsAreRegisteredAsSent) {
    // The final "f" is a separate string because a hex escape takes every hex digit that follows:
    // "\x01f" would be the single byte 0x1f.
    const std::string platform = std::string("a\"b\\c\td\re\x01") + "f";
    auto worker = register_worker(url, platform, {admin});
    ASSERT_TRUE(worker.has_value()) << worker.error().message;
    // Looks into the service's own table, so the stored text is compared without another trip
    // through JSON. The count is asserted first because at() throws on an unknown id.
    ASSERT_EQ(service->workers.count(worker->worker_id), 1u);
    EXPECT_EQ(service->workers.at(worker->worker_id).platform, platform);

    auto unknown_worker = lease_queued_action(url, "wrk\"\\\t\r\x01", 60, {admin});
    ASSERT_FALSE(unknown_worker.has_value());
    EXPECT_EQ(unknown_worker.error().code, static_cast<int>(SystemErrorCode::NotFound));
    // An empty queue gives NotFound as well, so the text must mention the worker to show that the
    // id was read and looked up.
    EXPECT_NE(unknown_worker.error().message.find("worker"), std::string::npos) << unknown_worker.error().message;
}

}  // namespace
