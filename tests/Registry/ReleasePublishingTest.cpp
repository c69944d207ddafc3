// Source release publishing and the release detail.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/PublishFixture.hpp"
#include "support/TarFixtures.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// Upper-case and lower-case hex digits, 128 in all, so that the release detail can show whether
// the signature comes back with its case unchanged.
const std::string kSignature = std::string(64, 'A') + std::string(64, 'f');
const std::string kKey(64, 'c');

class RegistryPublishing : public PublishFixture {
  protected:
    // Reads the metadata file itself, so a check on this text covers what reached the disk and not
    // only what the service holds in memory. A file that cannot be opened reads as an empty
    // string.
    std::string saved_document() const {
        std::ifstream in(service->metadata_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string owners(const std::string& name) const {
        return Zarn::Build::Util::json_array(service->packages.at(name).owners);
    }
};

// The inode number tells whether a file was replaced even when its bytes are equal. It is 0 when
// stat fails, so a caller must know that the file exists before comparing two results.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Publishes the same name and version three times. The first stores the release, the same bytes
// again get 200 without a new audit entry, and different bytes get 409, an audit entry and no
// change to the stored digest.
TEST_F(RegistryPublishing, PublishStoresBlobRecordAuditAndDocument) {
    const HttpResponse created = call(publish("demo", "1.0.0", demo_tar, alice).header("x-content-sha256", demo_sha));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, R"({"name":"demo","version":"1.0.0","sha256":")" + demo_sha + "\"}\n");
    EXPECT_EQ(owners("demo"), R"(["alice"])");
    struct stat st {};
    ASSERT_EQ(::stat(blob_file(demo_sha).c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits beside the permissions, so the blob must be
    // readable by all, writable by none, and carry no special bit.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(service->audits.back().target, "demo@1.0.0");
    EXPECT_EQ(service->audits.back().outcome, "ok");
    EXPECT_EQ(service->audits.back().detail, "sha256=" + demo_sha);
    EXPECT_NE(saved_document().find(demo_sha), std::string::npos);
    EXPECT_EQ(staged_entries(), 0u);

    const std::size_t audits = service->audits.size();
    const HttpResponse again = call(publish("demo", "1.0.0", demo_tar, alice));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"status":"already_published","sha256":")" + demo_sha + "\"}\n");
    EXPECT_EQ(service->audits.size(), audits);

    const HttpResponse other = call(publish("demo", "1.0.0", small_tar("other\n"), alice));
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(error_code(other), "immutable_conflict");
    EXPECT_EQ(error_message(other), "release already exists with different content digest");
    EXPECT_EQ(service->audits.back().outcome, "conflict");
    EXPECT_EQ(service->audits.back().detail, "immutable release overwrite rejected");
    EXPECT_EQ(service->packages.at("demo").releases.at("1.0.0").sha256, demo_sha);
}

TEST_F(RegistryPublishing, CompressedArchivesAndFullSemverAreAccepted) {
    const std::string gzip = to_string(compress_with("gzip", to_bytes(small_tar("g\n"))));
    const std::string zstd = to_string(compress_with("zstd", to_bytes(small_tar("z\n"))));
    EXPECT_EQ(call(publish("demo", "1.0.0", gzip, alice)).status, 201);
    EXPECT_EQ(call(publish("demo", "1.0.1", zstd, alice)).status, 201);
    EXPECT_EQ(call(publish("demo", "1.2.3-alpha.1+build.5", demo_tar, alice)).status, 201);
    EXPECT_TRUE(service->packages.at("demo").releases.contains("1.2.3-alpha.1+build.5"));
}

// Each case tries to publish to demo2, a package nothing else creates, so one accepted upload
// would show at the end as an existing package. A case with an empty message leaves the error text
// unchecked.
TEST_F(RegistryPublishing, RefusalsChangeNothingAndLeaveNoStaging) {
    struct Case {
        std::string what;
        Req request;
        std::uint16_t status;
        std::string code;
        std::string message;
        std::string audit;  // the outcome of the "package.publish" entry it leaves, "" for none
    };
    const std::string not_tar = "this is not a tar archive";
    const std::string traversal = to_string(TarBuilder().file("../x", "escape").finish());
    const std::string invalid_version = "release version must be strict SemVer";
    std::vector<Case> cases;
    // In turn: a prefix, a missing patch number, a leading zero in the major number, and a leading
    // zero in a numeric pre-release part. SemVer allows none of them.
    for (const std::string_view version : {"v1.0.0", "1.2", "01.2.3", "1.2.3-01"}) {
        cases.push_back({std::string(version), publish("demo2", version, demo_tar, alice), 400, "invalid_version",
                         invalid_version, ""});
    }
    cases.push_back({"anonymous", Req("PUT", "/api/v1/packages/demo2/1.0.0").body(demo_tar), 401, "unauthorized",
                     "authentication required", ""});
    cases.push_back({"upper-case digest",
                     publish("demo2", "1.0.0", demo_tar, alice)
                         .header("x-content-sha256", std::string(demo_sha).replace(0, 8, "ABCDEF01")),
                     400, "digest_mismatch", "X-Content-SHA256 does not match uploaded bytes", ""});
    cases.push_back(
        {"signature only", publish("demo2", "1.0.0", demo_tar, alice).header("x-package-signature", kSignature), 400,
         "invalid_signature", "X-Package-Signature and X-Package-Public-Key must be provided together", ""});
    cases.push_back({"key only", publish("demo2", "1.0.0", demo_tar, alice).header("x-package-public-key", kKey), 400,
                     "invalid_signature", "X-Package-Signature and X-Package-Public-Key must be provided together",
                     ""});
    // One digit too many, 129 in all, while the key is well formed, so only the signature's length
    // can cause the refusal.
    cases.push_back({"signature shape",
                     publish("demo2", "1.0.0", demo_tar, alice)
                         .header("x-package-signature", kSignature + "0")
                         .header("x-package-public-key", kKey),
                     400, "invalid_signature", "X-Package-Signature must be 128 hex characters", ""});
    cases.push_back({"key shape",
                     publish("demo2", "1.0.0", demo_tar, alice)
                         .header("x-package-signature", kSignature)
                         .header("x-package-public-key", "xyz"),
                     400, "invalid_signature", "X-Package-Public-Key must be 64 hex characters", ""});
    cases.push_back(
        {"reader", publish("demo2", "1.0.0", demo_tar, bob), 403, "forbidden", "publish scope required", "denied"});
    // Alice may publish, but this token carries only the read scope. Together with the case above
    // it shows that the user's role and the token's scopes must both allow the upload.
    cases.push_back({"token without publish", publish("demo2", "1.0.0", demo_tar, mint("alice", {"read"})), 403,
                     "forbidden", "publish scope required", "denied"});
    cases.push_back({"not a tar", publish("demo2", "1.0.0", not_tar, alice), 422, "invalid_archive", "", "rejected"});
    cases.push_back({"traversal", publish("demo2", "1.0.0", traversal, alice), 422, "invalid_archive", "", "rejected"});
    // Twenty tar blocks of 512 zero bytes. Zero blocks mark the end of a tar, so the archive can
    // be read but is empty, and it is refused for that and not for its format.
    cases.push_back({"no entries", publish("demo2", "1.0.0", std::string(10240, '\0'), alice), 422, "invalid_archive",
                     "Registry: release archive holds no entries", "rejected"});
    // One compression layer only: a compressed stream inside it is no tar, whatever it would unpack to.
    const Bytes gzip_tar = compress_with("gzip", to_bytes(demo_tar));
    const std::string unrecognised = "Archive: open archive: Unrecognized archive format";
    cases.push_back({"gzip in gzip", publish("demo2", "1.0.0", to_string(compress_with("gzip", gzip_tar)), alice), 422,
                     "invalid_archive", unrecognised, "rejected"});
    cases.push_back({"gzip in zstd", publish("demo2", "1.0.0", to_string(compress_with("zstd", gzip_tar)), alice), 422,
                     "invalid_archive", unrecognised, "rejected"});
    // A zstd stream that asks for a 256 MiB window is refused by name, not as an unknown format.
    cases.push_back({"zstd window",
                     publish("demo2", "1.0.0", to_string(zstd_raw_frame(to_bytes(demo_tar), 0x90)), alice), 422,
                     "invalid_archive", "Archive::Reader: zstd window exceeds 128 MiB limit", "rejected"});

    for (const Case& test : cases) {
        const std::size_t audits = service->audits.size();
        const HttpResponse answer = call(test.request);
        EXPECT_EQ(answer.status, test.status) << test.what;
        EXPECT_EQ(error_code(answer), test.code) << test.what;
        if (!test.message.empty()) {
            EXPECT_EQ(error_message(answer), test.message) << test.what;
        }
        if (test.audit.empty()) {
            EXPECT_EQ(service->audits.size(), audits) << test.what;
        } else {
            EXPECT_EQ(service->audits.back().outcome, test.audit) << test.what;
            EXPECT_EQ(service->audits.back().target, "demo2@1.0.0") << test.what;
        }
        EXPECT_EQ(staged_entries(), 0u) << test.what;
    }
    EXPECT_FALSE(service->packages.contains("demo2"));
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/packages/demo2/1.0.0"))), "package not found");
    // The audit entries of refusals reached the disk with their best-effort saves.
    EXPECT_NE(saved_document().find("\"rejected\""), std::string::npos);
    EXPECT_NE(saved_document().find("\"denied\""), std::string::npos);
}

// A pax path record replaces the name of the entry that follows it, so the names under test are
// the ones in the records and not placeholder.
TEST_F(RegistryPublishing, HostileEntryNamesAreRejectedWithValidTextAndLaterSavesWork) {
    TarBuilder non_utf8;
    non_utf8.pax(pax_record("path", "demo/\xff\xfe.txt")).file("placeholder", "x");
    std::string long_name = "demo/";
    // One component of 300 bytes, most of them in two-byte characters.
    for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";
    // The component now has 100 * 2 + 100 = 300 bytes, over the 255 that common Linux file systems
    // allow for one name. A text cut at a fixed byte count could split one of the two-byte
    // characters, which the UTF-8 check below would show.
    long_name += std::string(100, 'x');
    TarBuilder long_builder;
    long_builder.pax(pax_record("path", long_name)).file("placeholder", "x");
    for (const std::string& archive : {to_string(non_utf8.finish()), to_string(long_builder.finish())}) {
        const HttpResponse answer = call(publish("demo", "1.0.0", archive, alice));
        EXPECT_EQ(answer.status, 422) << answer.body;
        EXPECT_EQ(error_code(answer), "invalid_archive");
        // The detail goes into the metadata document, where text that is not UTF-8 could make
        // later saves fail. Hence the publish after the loop, which must be saved as usual.
        EXPECT_TRUE(Zarn::Build::Util::is_valid_utf8(service->audits.back().detail));
        EXPECT_LE(service->audits.back().detail.size(), 1024u);
    }
    EXPECT_FALSE(service->packages.contains("demo"));
    EXPECT_EQ(staged_entries(), 0u);
    EXPECT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    EXPECT_NE(saved_document().find(demo_sha), std::string::npos);
}

TEST_F(RegistryPublishing, ReleaseDetail) {
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    const ReleaseMeta& release = service->packages.at("demo").releases.at("1.0.0");
    const HttpResponse detail = call(Req("GET", "/api/v1/packages/demo/1.0.0"));
    EXPECT_EQ(detail.status, 200);
    // The whole body is compared, so the order of the fields counts, and an unsigned release shows
    // neither signature nor public_key.
    EXPECT_EQ(detail.body, R"({"name":"demo","version":"1.0.0","sha256":")" + demo_sha + R"(","size_bytes":)" +
                               std::to_string(demo_tar.size()) + R"(,"yanked":false,"publisher":"alice",)" +
                               R"("published_epoch":)" + std::to_string(release.published_epoch) +
                               R"(,"binaries":[]})" + "\n");
    const std::string tag = detail.headers.at("ETag");
    const HttpResponse unchanged = call(Req("GET", "/api/v1/packages/demo/1.0.0").header("if-none-match", tag));
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.empty());

    // A signed release shows its signature and key as sent; variants appear in their short form.
    ASSERT_EQ(call(publish("demo", "1.1.0", demo_tar, alice)
                       .header("x-package-signature", kSignature)
                       .header("x-package-public-key", kKey))
                  .status,
              201);
    // Stored as linux, then darwin, yet expected in the order of their ids. The content bin2 is
    // four bytes long, which is the size_bytes in the expected text.
    store_variant("demo", "1.1.0", "linux", "bin");
    store_variant("demo", "1.1.0", "darwin", "bin2");
    const std::string signed_body = call(Req("GET", "/api/v1/packages/demo/1.1.0")).body;
    EXPECT_NE(signed_body.find(R"("signature":")" + kSignature + R"(","public_key":")" + kKey + R"(","binaries":[)" +
                               R"({"variant_id":"darwin","sha256":")" + digest_of("bin2") +
                               R"(","size_bytes":4,"yanked":false},{"variant_id":"linux")"),
              std::string::npos)
        << signed_body;

    // Reading does not judge the form of the version: v1.0.0 is simply a release that does not
    // exist, while publishing it gives invalid_version.
    EXPECT_EQ(error_message(call(Req("GET", "/api/v1/packages/demo/v1.0.0"))), "release not found");
    // Once the package is private the same read has three answers: 401 without a caller, 403 for a
    // token without scopes, and 200 for bob's own token, although bob is no owner.
    service->packages.at("demo").is_private = true;
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/1.0.0")).status, 401);
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/1.0.0").bearer(mint("bob", {}))).status, 403);
    EXPECT_EQ(call(Req("GET", "/api/v1/packages/demo/1.0.0").bearer(bob)).status, 200);
}

// Headers that are present but empty do not run into the length checks that refuse a signature of
// 129 digits, and the release is stored with an empty signature.
TEST_F(RegistryPublishing, EmptySignatureHeadersCountAsUnsigned) {
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)
                       .header("x-package-signature", "")
                       .header("x-package-public-key", ""))
                  .status,
              201);
    EXPECT_EQ(service->packages.at("demo").releases.at("1.0.0").signature, "");
}

TEST_F(RegistryPublishing, PrivateFlagAndDescriptionHeaders) {
    struct Case {
        std::optional<std::string> flag;
        bool start_private;
        bool is_private;
    };
    // Only the exact values 1 and true make the package private. The other values here, True and
    // the empty string among them, make it public, and only a missing header leaves the flag as it
    // was.
    const std::vector<Case> cases = {
        {"1", false, true}, {"true", false, true},      {"yes", true, false},         {"True", true, false},
        {"", true, false},  {std::nullopt, true, true}, {std::nullopt, false, false},
    };
    // Each case publishes a new version, 1.0.0 to 1.0.6, since one that is already published would
    // be answered with 200 and not 201.
    int version = 0;
    for (const Case& test : cases) {
        if (service->packages.contains("demo")) service->packages.at("demo").is_private = test.start_private;
        Req request = publish("demo", "1.0." + std::to_string(version++), demo_tar, alice);
        if (test.flag) request.header("x-package-private", *test.flag);
        ASSERT_EQ(call(request).status, 201);
        EXPECT_EQ(service->packages.at("demo").is_private, test.is_private) << test.flag.value_or("(absent)");
    }

    // The two bytes of the accented letter are valid UTF-8 and stay; the lone 0xff becomes U+FFFD,
    // whose UTF-8 form is ef bf bd. The next two publishes show that a missing header keeps the
    // description and an empty one clears it.
    ASSERT_EQ(
        call(publish("demo", "2.0.0", demo_tar, alice).header("x-package-description", "caf\xc3\xa9 \xff!")).status,
        201);
    EXPECT_EQ(service->packages.at("demo").description, "caf\xc3\xa9 \xef\xbf\xbd!");
    ASSERT_EQ(call(publish("demo", "2.0.1", demo_tar, alice)).status, 201);
    EXPECT_EQ(service->packages.at("demo").description, "caf\xc3\xa9 \xef\xbf\xbd!");
    ASSERT_EQ(call(publish("demo", "2.0.2", demo_tar, alice).header("x-package-description", "")).status, 201);
    EXPECT_EQ(service->packages.at("demo").description, "");
}

TEST_F(RegistryPublishing, NewPackagesBelongToTheirPublisherOnlyAdminsToo) {
    // The token carries the publish scope too, which the admin role does not replace: the last
    // check mints one without it and gets 403.
    const std::string admin_token = mint("admin", {"read", "publish", "admin"});
    ASSERT_EQ(call(publish("adminpkg", "1.0.0", demo_tar, admin_token)).status, 201);
    EXPECT_EQ(owners("adminpkg"), R"(["admin"])");
    // The administrator may publish to alice's package without becoming an owner.
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    ASSERT_EQ(call(publish("demo", "1.0.1", demo_tar, admin_token)).status, 201);
    EXPECT_EQ(owners("demo"), R"(["alice"])");
    // Without "publish" in the token an administrator is refused like anyone else.
    EXPECT_EQ(call(publish("demo", "1.0.2", demo_tar, mint("admin", {"read", "admin"}))).status, 403);
}

TEST_F(RegistryPublishing, OneBlobPerDigestAndADamagedBlobIsRepaired) {
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    const ino_t first = inode_of(blob_file(demo_sha));
    // This version has the same digest, so it can use the blob already stored. A fresh copy put in
    // its place would show as another inode.
    ASSERT_EQ(call(publish("demo", "1.0.1", demo_tar, alice)).status, 201);
    EXPECT_EQ(inode_of(blob_file(demo_sha)), first) << "an intact blob is not copied again";

    // The blob is stored with mode 0444, so it is removed and written anew instead of being opened
    // for writing. Its path names a digest that the new content does not have, which the download
    // notices.
    std::filesystem::remove(blob_file(demo_sha));
    std::ofstream(blob_file(demo_sha), std::ios::binary) << "tampered";
    EXPECT_EQ(error_code(call(Req("GET", "/api/v1/packages/demo/1.0.0/download"))), "integrity_error");
    // A third version with the same digest brings the true bytes again and restores the blob. The
    // download of 1.0.0 works afterwards because the versions share that one file.
    ASSERT_EQ(call(publish("demo", "1.0.2", demo_tar, alice)).status, 201);
    const HttpResponse repaired = call(Req("GET", "/api/v1/packages/demo/1.0.0/download"));
    EXPECT_EQ(repaired.status, 200);
    EXPECT_EQ(repaired.body, demo_tar);
}

TEST_F(RegistryPublishing, QuotaCountsTheWholeUploadEvenForAStoredDigest) {
    // For an upload of S bytes the quota is 2S. The first release uses S, and the second is
    // counted as another S although its blob is stored already, so S + S passes at 2S and fails at
    // 2S - 1.
    service->config.storage_quota_bytes = 2 * demo_tar.size();
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    // Exactly at the quota passes, one byte more does not.
    service->config.storage_quota_bytes = 2 * demo_tar.size() - 1;
    const HttpResponse refused = call(publish("demo", "1.0.1", demo_tar, alice));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(error_code(refused), "quota_exceeded");
    EXPECT_EQ(error_message(refused), "registry storage quota exceeded");
    service->config.storage_quota_bytes = 2 * demo_tar.size();
    EXPECT_EQ(call(publish("demo", "1.0.1", demo_tar, alice)).status, 201);
    // An identical re-upload is answered before the quota.
    service->config.storage_quota_bytes = 0;
    EXPECT_EQ(call(publish("demo", "1.0.1", demo_tar, alice)).status, 200);
}

TEST_F(RegistryPublishing, BodyLimitIsCheckedBesideTheQuotaAsForVariants) {
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    const std::size_t audits = service->audits.size();
    service->config.max_body_bytes = demo_tar.size() - 1;
    const HttpResponse refused = call(publish("demo", "1.0.1", demo_tar, alice));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(error_code(refused), "too_large");
    EXPECT_EQ(error_message(refused), "release archive exceeds limit");
    EXPECT_FALSE(service->packages.at("demo").releases.contains("1.0.1"));
    EXPECT_EQ(service->audits.size(), audits);
    EXPECT_EQ(staged_entries(), 0u);
    // After the conflict check, so an identical re-upload is still answered; before the quota.
    EXPECT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 200);
    // Both limits are now exceeded, and too_large wins. Raising the body limit to exactly the
    // archive's size lets the upload past it, which leaves the refusal by the quota.
    service->config.storage_quota_bytes = 0;
    EXPECT_EQ(error_code(call(publish("demo", "1.0.1", demo_tar, alice))), "too_large");
    service->config.max_body_bytes = demo_tar.size();
    EXPECT_EQ(error_code(call(publish("demo", "1.0.1", demo_tar, alice))), "quota_exceeded");
}

TEST_F(RegistryPublishing, FailedSaveRollsThePublicationBack) {
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice).header("x-package-description", "first")).status, 201);
    const std::size_t audits = service->audits.size();
    // From here on a publish fails at its save, so afterwards the memory must look as it did
    // before the request: the package, the release, the description, the private flag and the
    // audit entries.
    break_saves();
    const HttpResponse new_package = call(publish("demo3", "1.0.0", demo_tar, alice));
    EXPECT_EQ(new_package.status, 500);
    EXPECT_EQ(error_code(new_package), "metadata_commit_failed");
    EXPECT_FALSE(service->packages.contains("demo3"));
    const HttpResponse existing = call(publish("demo", "1.0.1", demo_tar, alice)
                                           .header("x-package-description", "second")
                                           .header("x-package-private", "1"));
    EXPECT_EQ(error_code(existing), "metadata_commit_failed");
    const PackageMeta& demo = service->packages.at("demo");
    EXPECT_FALSE(demo.releases.contains("1.0.1"));
    EXPECT_EQ(demo.description, "first");
    EXPECT_FALSE(demo.is_private);
    EXPECT_EQ(service->audits.size(), audits);

    // Removing what is at the lock path lets saves through again. Both uploads must then count as
    // new ones with 201, which they would not if a release rolled back above had stayed behind.
    std::filesystem::remove(service->lock_path);
    EXPECT_EQ(call(publish("demo3", "1.0.0", demo_tar, alice)).status, 201);
    EXPECT_EQ(call(publish("demo", "1.0.1", demo_tar, alice)).status, 201);
}

TEST_F(RegistryPublishing, StagingThatCannotBeCreatedIsAStageError) {
    // A regular file with the name of the directory makes its creation fail. The temporary stream
    // closes at the end of the statement, so the file is in place before the publish.
    std::ofstream(service->config.data_dir / "tmp") << "a file where the staging directory belongs";
    const HttpResponse failed = call(publish("demo", "1.0.0", demo_tar, alice));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(error_code(failed), "stage_error");
    EXPECT_FALSE(service->packages.contains("demo"));
}

TEST_F(RegistryPublishing, StagingLeftByAKilledProcessIsSweptByTheNextUpload) {
    const auto root = service->config.data_dir / "tmp";
    // The two names with the staging prefixes go, even with a directory inside. The one called
    // unrelated stays, and it is the single entry that staged_entries still counts.
    std::filesystem::create_directories(root / "qel_reg_probe_00000000000000aa" / "extracted");
    std::filesystem::create_directories(root / "qel_reg_binary_00000000000000bb");
    std::filesystem::create_directories(root / "unrelated");
    ASSERT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    EXPECT_EQ(staged_entries(), 1u);
    EXPECT_TRUE(std::filesystem::exists(root / "unrelated"));
}

TEST_F(RegistryPublishing, AFailingHashAnswers500AndStoresNothing) {
    using Zarn::Crypto::FaultOperation;
    // Declared outside the block so that the guard is gone before the checks run.
    HttpResponse answer;
    {
        // The first digest authenticates the token; the upload's own digest fails.
        Zarn::Crypto::ScopedFaultGuard guard(
            {FaultOperation::HasherFinalize, Zarn::Crypto::CryptoErrorCode::BackendFailure, 1});
        answer = call(publish("demo", "1.0.0", demo_tar, alice));
    }
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_code(answer), "internal_error");
    EXPECT_FALSE(service->packages.contains("demo"));
    // The first two digits of the digest name the directory its blob would be in, so not even that
    // directory may have been made.
    EXPECT_FALSE(std::filesystem::exists(service->config.data_dir / "cas" / "blobs" / demo_sha.substr(0, 2)));
}
