// Release and binary downloads: headers, entity tags, ranges, integrity and access.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Registry/VerifiedBlobs.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/PublishFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;
using Zarn::Build::Registry::Detail::VerifiedBlobs;

namespace {

// The text is 21 bytes long, which the range tests build on: "bytes=2-5" picks "nary", "bytes=-5"
// picks the last word, and a range starting at 100 lies past the end.
constexpr std::string_view kArtifact = "binary artifact bytes";
constexpr std::string_view kReleasePath = "/api/v1/packages/demo/1.0.0/download";
constexpr std::string_view kVariantPath = "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download";

class RegistryDownloads : public PublishFixture {
  protected:
    // With no service there is nothing to store into, so the constructor returns before the two
    // store calls, which every test here relies on for its release and its variant.
    RegistryDownloads() {
        if (!service) return;
        store_release("demo", "1.0.0", demo_tar);
        store_variant("demo", "1.0.0", "linux-x86_64", kArtifact);
    }

    // The old file is removed first, so the new bytes land in a new file under the same name. A
    // descriptor already open on the old file goes on reading the old bytes, whereas writing over
    // the existing file would have changed them for that reader too.
    void overwrite_blob(std::string_view sha256, std::string_view bytes) {
        const auto path = blob_file(sha256);
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string artifact_sha = digest_of(kArtifact);
};

}  // namespace

TEST_F(RegistryDownloads, ReleaseArchiveWithItsHeaders) {
    const HttpResponse answer = call(Req("GET", kReleasePath));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, demo_tar);
    EXPECT_EQ(answer.headers.at("Content-Type"), "application/x-tar");
    EXPECT_EQ(answer.headers.at("Content-Disposition"), "attachment; filename=\"demo-1.0.0.tar\"");
    EXPECT_EQ(answer.headers.at("X-Content-SHA256"), demo_sha);
    EXPECT_EQ(answer.headers.at("ETag"), "\"" + demo_sha + "\"");
    EXPECT_EQ(answer.headers.at("Accept-Ranges"), "bytes");
    // Content-Range belongs to partial (206) and unsatisfiable (416) answers, so a whole download
    // must not carry it.
    EXPECT_FALSE(answer.headers.contains("Content-Range"));
}

TEST_F(RegistryDownloads, VariantArtifactWithItsHeaders) {
    const HttpResponse answer = call(Req("GET", kVariantPath));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kArtifact);
    EXPECT_EQ(answer.headers.at("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.headers.at("Content-Disposition"), "attachment; filename=\"demo-1.0.0-linux-x86_64.bin\"");
    EXPECT_EQ(answer.headers.at("X-Content-SHA256"), artifact_sha);
    EXPECT_EQ(answer.headers.at("ETag"), "\"" + artifact_sha + "\"");
}

TEST_F(RegistryDownloads, TheBlobIsSentFromItsCheckedFileNotFromMemory) {
    // handle_request is called directly because its response still names the open file in
    // file_body and leaves body empty. Answers obtained through call carry the bytes in body, so
    // they could not show the difference.
    const HttpResponse whole = service->handle_request(Req("GET", kReleasePath));
    ASSERT_TRUE(whole.file_body);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(whole.file_body->offset, 0u);
    EXPECT_EQ(whole.file_body->length, demo_tar.size());
    // The descriptor that was checked keeps serving the checked bytes, even if the store changes.
    overwrite_blob(demo_sha, "replaced after the check");
    std::string sent(demo_tar.size(), '\0');
    // pread names its offset, so the read starts at the first byte wherever the descriptor's own
    // position stands. The path now holds other bytes, and only the file opened before the swap
    // can still give the original archive.
    ASSERT_EQ(::pread(whole.file_body->file->get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(sent, demo_tar);

    // Both ends of a range count, so 2-5 is 5 - 2 + 1 = 4 bytes from offset 2. The range is
    // expressed as a window on the file, not as a copied piece.
    const HttpResponse part = service->handle_request(Req("GET", kVariantPath).header("range", "bytes=2-5"));
    ASSERT_TRUE(part.file_body);
    EXPECT_EQ(part.file_body->offset, 2u);
    EXPECT_EQ(part.file_body->length, 4u);
}

// Only the "+" of "1.0.0+build" is replaced; dots, digits and the hyphen before the version stay.
// The request path still uses the real version, since the replacement concerns the suggested file
// name alone.
TEST_F(RegistryDownloads, FileNameBytesOutsideTheSafeSetBecomeUnderscores) {
    store_release("my.lib", "1.0.0+build", demo_tar);
    const HttpResponse answer = call(Req("GET", "/api/v1/packages/my.lib/1.0.0+build/download"));
    EXPECT_EQ(answer.headers.at("Content-Disposition"), "attachment; filename=\"my.lib-1.0.0_build.tar\"");
}

TEST_F(RegistryDownloads, SingleRange) {
    // The last position is included, so 0-9 is ten bytes and matches substr(0, 10).
    const HttpResponse part = call(Req("GET", kReleasePath).header("range", "bytes=0-9"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, demo_tar.substr(0, 10));
    EXPECT_EQ(part.headers.at("Content-Range"), "bytes 0-9/" + std::to_string(demo_tar.size()));
    // A range without a first position counts from the end: the last 5 of 21 bytes start at offset
    // 16.
    const HttpResponse tail = call(Req("GET", kVariantPath).header("range", "bytes=-5"));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, kArtifact.substr(kArtifact.size() - 5));
    const HttpResponse outside = call(Req("GET", kVariantPath).header("range", "bytes=100-"));
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.headers.at("Content-Range"), "bytes */" + std::to_string(kArtifact.size()));
    EXPECT_TRUE(outside.body.empty());
}

TEST_F(RegistryDownloads, EntityTagMatchesOnlyTheWholeDigest) {
    struct Case {
        std::string if_none_match;
        std::uint16_t status;
    };
    // The header's whole value is compared with the digest, bare or in quotes. A list that
    // contains the digest, the wildcard and a weak tag do not match, and the client then simply
    // gets the full download.
    for (const Case& test :
         {Case{demo_sha, 304}, Case{"\"" + demo_sha + "\"", 304}, Case{"\"" + demo_sha + "\", \"other\"", 200},
          Case{"*", 200}, Case{"W/\"" + demo_sha + "\"", 200}}) {
        const HttpResponse answer = call(Req("GET", kReleasePath).header("if-none-match", test.if_none_match));
        EXPECT_EQ(answer.status, test.status) << test.if_none_match;
        // A 304 has no body but repeats the entity tag, so the client can tell which content its
        // copy was matched against.
        if (test.status == 304) {
            EXPECT_TRUE(answer.body.empty());
            EXPECT_EQ(answer.headers.at("ETag"), "\"" + demo_sha + "\"");
        }
    }
    EXPECT_EQ(call(Req("GET", kVariantPath).header("if-none-match", artifact_sha)).status, 304);
}

TEST_F(RegistryDownloads, YankedContentStillDownloads) {
    // This must be a reference: the flags are set in the service's own records, and a copy would
    // leave the downloads below testing content that was never yanked.
    auto& release = service->packages.at("demo").releases.at("1.0.0");
    release.yanked = true;
    release.binaries.at("linux-x86_64").yanked = true;
    EXPECT_EQ(call(Req("GET", kReleasePath)).status, 200);
    EXPECT_EQ(call(Req("GET", kVariantPath)).status, 200);
}

TEST_F(RegistryDownloads, DamagedOrMissingBlobIsAnIntegrityErrorButAMatchingTagStillAnswers304) {
    // The two blobs are harmed in different ways, one with other bytes and one with no file at
    // all, and both must lead to the same error code.
    overwrite_blob(demo_sha, "tampered");
    std::filesystem::remove(blob_file(artifact_sha));
    struct Case {
        std::string_view path;
        std::string sha;
        std::string message;
    };
    for (const Case& test : {Case{kReleasePath, demo_sha, "stored CAS blob missing or corrupted"},
                             Case{kVariantPath, artifact_sha, "stored binary blob missing or corrupted"}}) {
        const HttpResponse answer = call(Req("GET", test.path));
        EXPECT_EQ(answer.status, 500) << test.path;
        EXPECT_EQ(error_code(answer), "integrity_error");
        EXPECT_EQ(error_message(answer), test.message);
        // The tag is compared with the recorded digest, and a 304 sends no blob bytes, so the
        // state of the file does not matter to this answer.
        EXPECT_EQ(call(Req("GET", test.path).header("if-none-match", test.sha)).status, 304);
    }
    // A file of the right length but other bytes is caught too.
    std::string same_length = demo_tar;
    // Flipping one bit of the first byte keeps the size and changes the digest, so a check of the
    // length alone would let this file through.
    same_length[0] ^= 1;
    overwrite_blob(demo_sha, same_length);
    EXPECT_EQ(error_code(call(Req("GET", kReleasePath))), "integrity_error");
}

// A recorded digest that is none (a damaged document) names no file: the release and the variant are
// answered as ones whose blob is missing, and the file its text leads to, outside the data directory,
// is never opened.
TEST_F(RegistryDownloads, ARecordedDigestThatIsNoneOpensNothing) {
    const std::filesystem::path victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "not a blob";
    // From cas/blobs of the data directory: its shard "..", then two steps up and the victim.
    const std::string traversal = "../../victim.txt";
    // This proves that the text really leads to the victim. If it did not, the watch below would
    // stay silent whatever the service opened, and the test would pass for nothing.
    ASSERT_TRUE(std::filesystem::equivalent(service->blob_path(traversal), victim));
    ReleaseMeta& release = service->packages.at("demo").releases.at("1.0.0");
    release.sha256 = traversal;
    release.binaries.at("linux-x86_64").sha256 = traversal;

    // Non-blocking, because the expected outcome is that no event ever arrives; a blocking read at
    // the end would then hang the test.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts only after the victim was written, so the test's own opening of the file is
    // not counted.
    ASSERT_GE(::inotify_add_watch(watch, victim.c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const auto& [path, message] : {std::pair{kReleasePath, "stored CAS blob missing or corrupted"},
                                        std::pair{kVariantPath, "stored binary blob missing or corrupted"}}) {
        SCOPED_TRACE(path);
        // The tagged round sends the very text that is recorded. Unlike the tag of a damaged blob
        // with a proper digest, it must not earn a 304, so the recorded text has to be rejected
        // before tags are compared.
        for (const bool tagged : {false, true}) {
            Req request("GET", path);
            if (tagged) request.header("if-none-match", "\"" + traversal + "\"");
            const HttpResponse answer = call(request);
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(error_code(answer), "integrity_error");
            EXPECT_EQ(error_message(answer), message);
        }
    }
    char events[4096];
    // With no event queued, read fails with -1. A single open or read of the victim would have
    // left an event, and read would return its size instead.
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the victim was opened";
    ::close(watch);
}

TEST_F(RegistryDownloads, LookupsAndPrivatePackages) {
    struct Case {
        std::string path;
        std::string message;
    };
    // Versions are looked up by their exact text: "1.0" and "v1.0.0" do not find "1.0.0". Each
    // level that can be missing, package, release and variant, has its own message.
    for (const Case& test : {Case{"/api/v1/packages/nopkg/1.0.0/download", "package not found"},
                             Case{"/api/v1/packages/demo/1.0/download", "release not found"},
                             Case{"/api/v1/packages/demo/v1.0.0/binaries/linux-x86_64/download", "release not found"},
                             Case{"/api/v1/packages/demo/1.0.0/binaries/other/download", "binary variant not found"}}) {
        const HttpResponse answer = call(Req("GET", test.path));
        EXPECT_EQ(answer.status, 404) << test.path;
        EXPECT_EQ(error_message(answer), test.message) << test.path;
    }
    service->packages.at("demo").is_private = true;
    // This token belongs to the same user as the one that succeeds below but grants only
    // "publish", so the 403 comes from the missing read right and not from who is asking.
    const std::string no_read = mint("bob", {"publish"});
    for (const std::string_view path : {kReleasePath, kVariantPath}) {
        const HttpResponse anonymous = call(Req("GET", path));
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(error_message(anonymous), "private package requires authorization");
        EXPECT_EQ(call(Req("GET", path).bearer(no_read)).status, 403);
        EXPECT_EQ(call(Req("GET", path).bearer(bob)).status, 200);
    }
}

TEST_F(RegistryDownloads, ASettledBlobIsHashedOnceUntilItChanges) {
    // A blob that changed within the settle time is hashed on every download: wait until the stored
    // ones have settled, so that the first download remembers its check.
    std::this_thread::sleep_for(VerifiedBlobs::kSettleTime + std::chrono::milliseconds(100));
    // This download hashes the settled blob and remembers the result, which the next one relies
    // on.
    EXPECT_EQ(call(Req("GET", kReleasePath)).status, 200);
    {
        // Hashing now fails, which a download of the unchanged blob never notices: it is not hashed again.
        Zarn::Crypto::ScopedFaultGuard guard(
            {Zarn::Crypto::FaultOperation::HasherFinalize, Zarn::Crypto::CryptoErrorCode::BackendFailure, 0});
        // A second hashing would fail under the guard and give a 500, as the last test of this
        // file shows, so a 200 proves that the remembered check was used.
        const HttpResponse again = call(Req("GET", kReleasePath));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, demo_tar);
    }
    // Bytes changed in place, in the same file and at the same length, are caught before any is sent.
    const auto path = blob_file(demo_sha);
    // Writing in place needs write permission on the stored file itself, unlike overwrite_blob,
    // which replaces the file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::string same_length = demo_tar;
    same_length[0] ^= 1;
    // Opening for both reading and writing does not truncate, so the bytes are overwritten from
    // the start of the same file. The temporary stream is closed at the end of the statement,
    // which flushes it before the size is checked.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << same_length;
    ASSERT_EQ(std::filesystem::file_size(path), demo_tar.size());
    const HttpResponse changed = service->handle_request(Req("GET", kReleasePath));
    EXPECT_EQ(changed.status, 500);
    // No file may be attached to the error, or its bytes could still be sent after the failed
    // check.
    EXPECT_FALSE(changed.file_body);
    EXPECT_EQ(error_code(changed), "integrity_error");
}

TEST_F(RegistryDownloads, AFailingHashNeverPassesTheIntegrityCheck) {
    // The guard covers both downloads, and no earlier download in this test has left a remembered
    // check, so each of them has to hash and meets the fault.
    Zarn::Crypto::ScopedFaultGuard guard(
        {Zarn::Crypto::FaultOperation::HasherFinalize, Zarn::Crypto::CryptoErrorCode::BackendFailure, 0});
    for (const std::string_view path : {kReleasePath, kVariantPath}) {
        const HttpResponse answer = call(Req("GET", path));
        EXPECT_EQ(answer.status, 500) << path;
        EXPECT_TRUE(answer.body.find(demo_tar) == std::string::npos);
        // The code differs from "integrity_error" because a hasher that fails says nothing about
        // whether the blob is intact.
        EXPECT_EQ(error_code(answer), "internal_error");
    }
}
