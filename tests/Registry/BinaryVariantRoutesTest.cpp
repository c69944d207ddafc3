// Binary variant routes: upload, list, detail, yank, and the order and refusals of the upload checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/PublishFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// Drives the registry by handing requests to the service and comparing the answers, often byte for
// byte, then looks behind them at the in-memory package map, the audit log and the blob files on
// disk. Each test gets its own fixture, seeded with release 1.0.0 of demo, and most begin by
// uploading a variant as alice. Some then change the service's limits, packages or save path
// directly to reach states that a request alone would not produce. The artifact literal is in two
// pieces because \x7f followed by E would be read as one longer hex escape.
constexpr std::string_view kArtifact =
    "\x7f"
    "ELF artifact bytes";
// Both values have exactly the accepted length and hold only hex digits, so a refusal case can
// spoil one of them while the other stays valid.
const std::string kSignature(128, 'a');
const std::string kKey(64, 'b');

// Seeds the release every upload here attaches to, and a second publisher. Carol's token has the
// publish scope but she does not own demo, so her requests pass the scope check and reach the
// ownership check.
class RegistryVariants : public PublishFixture {
  protected:
    RegistryVariants() {
        if (!service) return;
        store_release("demo", "1.0.0", demo_tar);
        add_user("carol", Role::Publisher);
        carol = mint("carol", {"read", "publish"});
    }

    // Always acts as alice on demo 1.0.0. Tests that vary the package, release, token or headers
    // build the request with publish_variant themselves.
    HttpResponse upload(std::string_view variant, std::string_view body = kArtifact) {
        return call(publish_variant("demo", "1.0.0", variant, body, alice));
    }

    // Refers to the service's live map rather than a copy, so each call shows the state after the
    // latest request. It says nothing about what was saved to disk, and at() throws if the package
    // or release is missing.
    const MapBy<BinaryReleaseMeta>& variants() { return service->packages.at("demo").releases.at("1.0.0").binaries; }

    std::string carol;  // a publisher who owns nothing
};

// The mask drops the file type bits that st_mode also carries, leaving the permission and set-id
// bits. A failed stat gives 0, so a missing file fails a comparison with 0444 instead of passing
// unnoticed.
mode_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(RegistryVariants, UploadThenListAndDetailInTheirShapes) {
    const std::string digest = digest_of(kArtifact);
    const HttpResponse created = upload("linux-x86_64");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, R"({"variant_id":"linux-x86_64","sha256":")" + digest + "\"}\n");
    EXPECT_EQ(file_mode(blob_file(digest)), 0444u);
    EXPECT_EQ(service->audits.back().action, "binary.publish");
    EXPECT_EQ(service->audits.back().target, "demo@1.0.0/linux-x86_64");
    EXPECT_EQ(service->audits.back().detail, "sha256=" + digest);
    EXPECT_EQ(staged_entries(), 0u);

    // The publish time depends on the clock, so it is read back from the stored record. That lets
    // the whole detail body be compared as one exact string, field order included.
    const std::int64_t epoch = variants().at("linux-x86_64").published_epoch;
    const HttpResponse detail = call(Req("GET", "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64"));
    // The size of 19 is one byte for \x7f plus 18 for the text after it. An unsigned variant still
    // shows signature and public_key here, as empty strings.
    EXPECT_EQ(detail.body, R"({"variant_id":"linux-x86_64","sha256":")" + digest + R"(","size_bytes":19,)" +
                               R"("yanked":false,"signature":"","public_key":"","publisher":"alice",)" +
                               R"("published_epoch":)" + std::to_string(epoch) +
                               R"(,"download_url":"/api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download"})" +
                               "\n");
    // The list entry is shorter than the detail view: for an unsigned variant it leaves out the
    // signature and public_key fields altogether.
    const HttpResponse list = call(Req("GET", "/api/v1/packages/demo/1.0.0/binaries"));
    EXPECT_EQ(list.body, R"({"binaries":[{"variant_id":"linux-x86_64","sha256":")" + digest +
                             R"(","size_bytes":19,"yanked":false}]})" + "\n");

    // Both views carry an entity tag that a repeated request can send back.
    for (const HttpResponse* answer : {&detail, &list}) {
        const std::string tag = answer->headers.at("ETag");
        EXPECT_EQ(tag.size(), 34u);
        // The loop walks over pointers, so comparing addresses tells which answer is in hand and
        // which path its tag belongs to.
        const std::string path = answer == &detail ? "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64"
                                                   : "/api/v1/packages/demo/1.0.0/binaries";
        EXPECT_EQ(call(Req("GET", path).header("if-none-match", tag)).status, 304);
    }
}

TEST_F(RegistryVariants, ListOfAReleaseWithoutVariantsIsEmpty) {
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/1.0.0/binaries")).body, "{\"binaries\":[]}\n");
}

TEST_F(RegistryVariants, SameBytesAgainIsAlreadyPublishedAndOtherBytesConflict) {
    const std::string digest = digest_of(kArtifact);
    ASSERT_EQ(upload("v1").status, 201);
    // Counted after the first upload, so the check at the end covers both the repeat and the
    // conflict: neither may add an audit entry.
    const std::size_t audits = service->audits.size();
    // A repeat with the same content succeeds with 200 instead of 201, which lets a client retry
    // an upload without treating the second answer as an error.
    const HttpResponse again = upload("v1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"status":"already_published","sha256":")" + digest + "\"}\n");
    const HttpResponse other = upload("v1", "other bytes");
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(error_code(other), "immutable_conflict");
    EXPECT_EQ(error_message(other), "binary variant already exists with different content digest");
    EXPECT_EQ(variants().at("v1").sha256, digest);
    EXPECT_EQ(service->audits.size(), audits);
}

// Blobs are named by content digest, so both variants lead to one path. Equal inode numbers show
// that the path still names the same file; a fresh copy renamed into place would have a number of
// its own.
TEST_F(RegistryVariants, TwoVariantsWithOneContentShareOneBlob) {
    ASSERT_EQ(upload("a").status, 201);
    const auto blob = blob_file(digest_of(kArtifact));
    struct stat first {};
    ASSERT_EQ(::stat(blob.c_str(), &first), 0);
    ASSERT_EQ(upload("b").status, 201);
    struct stat second {};
    ASSERT_EQ(::stat(blob.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << "the second upload must not copy again";
}

TEST_F(RegistryVariants, AForeignFileAtTheBlobPathIsReplaced) {
    const auto blob = blob_file(digest_of(kArtifact));
    // The parent directories must be made first, because ofstream does not create them. The
    // temporary stream closes at the end of its statement, so the planted bytes are on disk before
    // the upload starts.
    std::filesystem::create_directories(blob.parent_path());
    std::ofstream(blob) << "not the artifact";
    // A file already sitting at the digest's path is not enough to skip the write. The planted one
    // has 16 bytes against the artifact's 19, and the upload must put the real content and the
    // read-only mode in its place.
    ASSERT_EQ(upload("a").status, 201);
    std::ifstream in(blob, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kArtifact);
    EXPECT_EQ(file_mode(blob), 0444u);
}

// Tests both sides of the length limit, 128 accepted and 129 refused, then characters outside the
// set. The last id ends in a two-byte UTF-8 letter, so letters beyond ASCII are refused too.
TEST_F(RegistryVariants, VariantIdRule) {
    const std::string longest(128, 'x');
    EXPECT_EQ(upload(longest).status, 201);
    for (const std::string& id :
         {std::string(129, 'x'), std::string("a+b"), std::string("a b"), std::string("caf\xc3\xa9")}) {
        const HttpResponse refused = upload(id);
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_EQ(error_code(refused), "invalid_variant_id");
        EXPECT_EQ(error_message(refused), "variant id must be 1-128 chars of [A-Za-z0-9._-]");
    }
    // The id is checked before the package is looked up.
    EXPECT_EQ(error_code(call(publish_variant("nopkg", "1.0.0", "a+b", kArtifact, alice))), "invalid_variant_id");
}

// Each row spoils one thing in an otherwise acceptable upload, so the expected code and message
// point to a single check. The rows share one service, and later rows rely on the earlier ones
// having changed nothing.
TEST_F(RegistryVariants, UploadRefusalsInCheckOrder) {
    struct Case {
        std::string what;
        Req request;
        std::uint16_t status;
        std::string code;
        std::string message;
    };
    // Alice owns demo, yet this token must be refused: the scope of the token counts, not only the
    // rights of its user.
    const std::string unscoped = mint("alice", {"read"});
    const std::vector<Case> cases = {
        {"anonymous", Req("PUT", "/api/v1/packages/demo/1.0.0/binaries/x").body(kArtifact), 401, "unauthorized",
         "authentication required"},
        {"no package", publish_variant("nopkg", "1.0.0", "x", kArtifact, alice), 404, "not_found", "package not found"},
        {"reader", publish_variant("demo", "1.0.0", "x", kArtifact, bob), 403, "forbidden", "publish scope required"},
        {"token without publish", publish_variant("demo", "1.0.0", "x", kArtifact, unscoped), 403, "forbidden",
         "publish scope required"},
        {"not an owner", publish_variant("demo", "1.0.0", "x", kArtifact, carol), 403, "forbidden",
         "insufficient publish authority or ownership"},
        {"no release", publish_variant("demo", "9.9.9", "x", kArtifact, alice), 404, "not_found", "release not found"},
        {"upper-case digest", publish_variant("demo", "1.0.0", "x", kArtifact, alice).header("x-content-sha256", "ABC"),
         400, "digest_mismatch", "X-Content-SHA256 does not match uploaded bytes"},
        {"key only", publish_variant("demo", "1.0.0", "x", kArtifact, alice).header("x-binary-public-key", kKey), 400,
         "invalid_signature", "X-Binary-Signature and X-Binary-Public-Key must be provided together"},
        {"short signature",
         publish_variant("demo", "1.0.0", "x", kArtifact, alice)
             .header("x-binary-signature", std::string(127, 'a'))
             .header("x-binary-public-key", kKey),
         400, "invalid_signature", "X-Binary-Signature must be 128 hex characters"},
        {"key not hex",
         publish_variant("demo", "1.0.0", "x", kArtifact, alice)
             .header("x-binary-signature", kSignature)
             .header("x-binary-public-key", std::string(63, 'b') + "g"),
         400, "invalid_signature", "X-Binary-Public-Key must be 64 hex characters"},
    };
    for (const Case& test : cases) {
        const HttpResponse answer = call(test.request);
        EXPECT_EQ(answer.status, test.status) << test.what;
        EXPECT_EQ(error_code(answer), test.code) << test.what;
        EXPECT_EQ(error_message(answer), test.message) << test.what;
    }
    // One look after the loop is enough, since a variant or staged file left by any row would
    // still be there.
    EXPECT_TRUE(variants().empty());
    EXPECT_EQ(last_outcome("binary.publish"), "");
    EXPECT_EQ(staged_entries(), 0u);
}

// A pair of empty signature headers counts as no signature, and the variant is stored unsigned.
// This differs from sending the key header alone, which is refused as an incomplete pair.
TEST_F(RegistryVariants, CorrectDigestHeaderAndBothSignatureHeadersEmptyAreAccepted) {
    const HttpResponse created = call(publish_variant("demo", "1.0.0", "x", kArtifact, alice)
                                          .header("x-content-sha256", digest_of(kArtifact))
                                          .header("x-binary-signature", "")
                                          .header("x-binary-public-key", ""));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(variants().at("x").signature, "");
}

// Hex digits of either case are accepted and must come back unchanged; folding them to lower case
// would break the match. The closing brace in the searched text also pins the two fields as the
// last of the list entry.
TEST_F(RegistryVariants, UpperCaseSignatureIsStoredAndListedAsSent) {
    const std::string signature(128, 'F');
    const std::string key = std::string(32, 'A') + std::string(32, '0');
    ASSERT_EQ(call(publish_variant("demo", "1.0.0", "x", kArtifact, alice)
                       .header("x-binary-signature", signature)
                       .header("x-binary-public-key", key))
                  .status,
              201);
    const std::string list = call(Req("GET", "/api/v1/packages/demo/1.0.0/binaries")).body;
    EXPECT_NE(list.find(R"("yanked":false,"signature":")" + signature + R"(","public_key":")" + key + "\"}"),
              std::string::npos)
        << list;
}

TEST_F(RegistryVariants, SizeLimitAndQuotaComeBeforeSignaturesAndAlreadyPublished) {
    ASSERT_EQ(upload("x").status, 201);
    // The limit becomes 18 bytes, one less than the artifact. It is raised again afterwards so
    // that the next refusals can come only from the quota.
    service->config.max_body_bytes = kArtifact.size() - 1;
    EXPECT_EQ(error_message(upload("y")), "binary artifact exceeds limit");
    service->config.max_body_bytes = 1 << 20;

    // The quota equals what is already stored, the release archive plus one artifact of 19 bytes.
    // A further upload would need 19 more and so goes over.
    service->config.storage_quota_bytes = demo_tar.size() + kArtifact.size();
    // The same bytes again still need the headroom, before the variant is found to exist.
    const HttpResponse again = upload("x");
    EXPECT_EQ(again.status, 413);
    EXPECT_EQ(error_code(again), "quota_exceeded");
    EXPECT_EQ(error_message(again), "registry storage quota exceeded");
    // This key is both unpaired and not hex, so it would earn invalid_signature if that check ran
    // first.
    const HttpResponse unsigned_key =
        call(publish_variant("demo", "1.0.0", "y", kArtifact, alice).header("x-binary-public-key", "zz"));
    EXPECT_EQ(error_code(unsigned_key), "quota_exceeded");
    // Exactly at the quota is within it.
    service->config.storage_quota_bytes += kArtifact.size();
    EXPECT_EQ(upload("x").status, 200);
}

// A failed commit must take the new variant out of memory again. Otherwise the retry would find it
// there and answer 200 for something that was never saved.
TEST_F(RegistryVariants, FailedSaveLeavesNoVariantAndARetryPublishes) {
    const std::size_t audits = service->audits.size();
    break_saves();
    const HttpResponse failed = upload("x");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(error_code(failed), "metadata_commit_failed");
    EXPECT_TRUE(variants().empty());
    EXPECT_EQ(service->audits.size(), audits);
    // Clearing the lock path undoes break_saves, so the same upload can now be committed. The 201
    // shows that it counts as a first publication.
    std::filesystem::remove(service->lock_path);
    EXPECT_EQ(upload("x").status, 201);
}

TEST_F(RegistryVariants, StagingThatCannotBeCreatedIsAStageError) {
    // A regular file under this name keeps the directory from being created. It works only while
    // tmp does not exist yet: on an existing directory the stream would fail silently and the
    // upload would go through.
    std::ofstream(service->config.data_dir / "tmp") << "a file where the staging directory belongs";
    const HttpResponse failed = upload("x");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(error_code(failed), "stage_error");
    EXPECT_TRUE(variants().empty());
}

TEST_F(RegistryVariants, YankAndUnyank) {
    ASSERT_EQ(upload("x").status, 201);
    const std::string path = "/api/v1/packages/demo/1.0.0/binaries/x/yank";
    struct Case {
        std::string body;
        bool yanked;
    };
    // Only an object whose yanked is the boolean false lifts a yank; an empty body, a string, an
    // array or broken JSON all yank. The false rows in between reset the state, so the string and
    // array rows must really change it. The last row yanks a variant that is already yanked and
    // still gets 200.
    for (const Case& test : {Case{"", true}, Case{R"({"yanked":false})", false}, Case{R"({"yanked":"no"})", true},
                             Case{R"({"yanked":false})", false}, Case{"[false]", true}, Case{"{", true}}) {
        const HttpResponse answer = call(Req("POST", path).bearer(alice).body(test.body));
        EXPECT_EQ(answer.status, 200) << test.body;
        EXPECT_EQ(answer.body,
                  std::string(R"({"variant_id":"x","yanked":)") + (test.yanked ? "true" : "false") + "}\n");
        EXPECT_EQ(variants().at("x").yanked, test.yanked);
        EXPECT_EQ(service->audits.back().action, test.yanked ? "binary.yank" : "binary.unyank");
        EXPECT_EQ(service->audits.back().target, "demo@1.0.0/x");
    }
    // These requests have no body, so each would be a yank if it were let through. Carol again
    // passes the scope check and fails on ownership, with a message different from the one for
    // uploads.
    EXPECT_EQ(error_message(call(Req("POST", path).bearer(bob))), "publish scope required");
    EXPECT_EQ(error_message(call(Req("POST", path).bearer(carol))), "insufficient yank authority");
    EXPECT_EQ(error_message(call(Req("POST", "/api/v1/packages/demo/1.0.0/binaries/y/yank").bearer(alice))),
              "binary variant not found");
    EXPECT_EQ(error_message(call(Req("POST", "/api/v1/packages/demo/2.0.0/binaries/x/yank").bearer(alice))),
              "release not found");
    EXPECT_EQ(error_message(call(Req("POST", path))), "authentication required");
}

// The two directions treat a failed save differently, and in both the variant ends up withdrawn. A
// yank holds in memory although the caller gets 500, while an unyank is rolled back.
TEST_F(RegistryVariants, AFailedYankCommitStaysInForceAndAFailedUnyankIsUndone) {
    ASSERT_EQ(upload("x").status, 201);
    const std::string path = "/api/v1/packages/demo/1.0.0/binaries/x/yank";
    const std::size_t audits_before = service->audits.size();
    break_saves();
    const HttpResponse yank = call(Req("POST", path).bearer(alice));
    EXPECT_EQ(yank.status, 500);
    EXPECT_EQ(error_code(yank), "metadata_commit_failed");
    EXPECT_TRUE(variants().at("x").yanked);
    // Stops the test if the entry is missing, so that the next lines do not read an older one. The
    // outcome in_force_unsaved records that the yank applies but was not saved.
    ASSERT_EQ(service->audits.size(), audits_before + 1);
    EXPECT_EQ(service->audits.back().action, "binary.yank");
    EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");

    // Saves are still broken here. The undone unyank adds no audit entry, so the count stays at
    // one more than before the yank.
    const HttpResponse unyank = call(Req("POST", path).bearer(alice).body(R"({"yanked":false})"));
    EXPECT_EQ(unyank.status, 500);
    EXPECT_EQ(error_code(unyank), "metadata_commit_failed");
    EXPECT_TRUE(variants().at("x").yanked);
    EXPECT_EQ(service->audits.size(), audits_before + 1);
}

TEST_F(RegistryVariants, PrivatePackagesRefuseReadersWhoMayNotReadThem) {
    store_variant("demo", "1.0.0", "x", kArtifact);
    service->packages.at("demo").is_private = true;
    // A token for the same user as bob but without scopes, so the 403 and the 200 below differ
    // only by the token used.
    const std::string no_read = mint("bob", {});
    for (const std::string_view path :
         {"/api/v1/packages/demo/1.0.0/binaries", "/api/v1/packages/demo/1.0.0/binaries/x"}) {
        const HttpResponse anonymous = call(Req("GET", path));
        // The status separates a caller without a token, 401, from a known one without the right,
        // 403. The error code is forbidden even with 401, unlike the unauthorized that an
        // anonymous upload gets.
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(error_code(anonymous), "forbidden");
        EXPECT_EQ(error_message(anonymous), "private package requires authorization");
        EXPECT_EQ(call(Req("GET", path).bearer(no_read)).status, 403);
        EXPECT_EQ(call(Req("GET", path).bearer(bob)).status, 200);
    }
    // A caller who may read the package gets past the privacy check and learns that the variant
    // does not exist.
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/packages/demo/1.0.0/binaries/y").bearer(bob))),
              "binary variant not found");
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/packages/nopkg/1.0.0/binaries"))), "package not found");
}
