// An upload that arrived in a spool file is hashed as it came, checked where it lies and becomes the
// stored blob itself by a link (a copy where the spool file cannot be linked); a refused one leaves
// no blob, and nothing of it stays in the spool directory once the request is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "Registry/BlobStore.hpp"
#include "Registry/BodySpool.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/SpooledUpload.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/FlushRecorder.hpp"
#include "support/PublishFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

namespace fs = std::filesystem;
using Detail::BodySpool;
using Detail::SpooledBody;
using Detail::SpoolFiles;

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

struct stat status_of(const SpooledBody& body) {
    struct stat status {};
    EXPECT_EQ(::fstat(body.file(), &status), 0);
    return status;
}

// Regular files anywhere below `directory`, none when it does not exist.
std::size_t files_below(const fs::path& directory) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        count += entry->is_regular_file() ? 1 : 0;
    }
    return count;
}

std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    return entries;
}

// `bytes` spooled in pieces as a connection writes them.
std::shared_ptr<SpooledBody> spooled(BodySpool& spool, std::string_view bytes) {
    auto body = std::make_shared<SpooledBody>(spool.create().value());
    for (std::size_t at = 0; at < bytes.size(); at += 7) EXPECT_EQ(body->append(bytes.substr(at, 7)), 0);
    return body;
}

const std::string kUpload = "the bytes of one upload, a little longer than one piece\n";

class RegistrySpooledBlob : public ::testing::Test {
  protected:
    RegistrySpooledBlob() { fs::create_directories(spool_dir_); }

    BodySpool open_spool(SpoolFiles files) { return BodySpool::open(spool_dir_, files).value(); }

    Zarn::FileSystem::TempDir data_{"registry_spooled_"};
    fs::path spool_dir_ = data_ / "tmp" / "bodies";
    std::string digest_ = Zarn::Build::Util::sha256_hex(kUpload);
    fs::path blobs_ = data_ / "cas" / "blobs";
    fs::path shard_ = blobs_ / digest_.substr(0, 2);
    fs::path blob_ = shard_ / digest_;
};

}  // namespace

TEST_F(RegistrySpooledBlob, TheSpoolFileBecomesTheBlobByALinkWithItsDigestTakenOnTheWay) {
    BodySpool spool = open_spool(SpoolFiles::UnnamedWherePossible);
    const auto body = spooled(spool, kUpload);
    EXPECT_EQ(body->sha256().value(), digest_);
    const ZarnTest::FlushRecorder flushes;
    ASSERT_TRUE(Detail::store_spooled_blob_durably(*body, blob_, digest_));
    EXPECT_EQ(flushes.directories(), (std::vector{shard_, blobs_}));
    const struct stat blob = status_of(blob_);
    EXPECT_EQ(blob.st_ino, status_of(*body).st_ino);  // the same file: the upload was written once
    EXPECT_EQ(blob.st_nlink, 1U);
    EXPECT_EQ(blob.st_mode & 07777, 0444U);
    EXPECT_EQ(read_text(blob_), kUpload);
    EXPECT_TRUE(entries_of(spool_dir_).empty());
    EXPECT_EQ(entries_of(shard_), std::vector{blob_});
}

TEST_F(RegistrySpooledBlob, ANamedSpoolFileIsCopiedAndLeavesNothingBehind) {
    BodySpool spool = open_spool(SpoolFiles::Named);
    const auto body = spooled(spool, kUpload);
    const ZarnTest::FlushRecorder flushes;
    ASSERT_TRUE(Detail::store_spooled_blob_durably(*body, blob_, body->sha256().value()));
    EXPECT_EQ(flushes.directories(), (std::vector{shard_, blobs_}));
    EXPECT_EQ(read_text(blob_), kUpload);
    EXPECT_EQ(status_of(blob_).st_mode & 07777, 0444U);
    EXPECT_NE(status_of(blob_).st_ino, status_of(*body).st_ino);
    EXPECT_TRUE(entries_of(spool_dir_).empty());
    EXPECT_EQ(entries_of(shard_), std::vector{blob_});  // no temporary copy is left beside it
}

TEST_F(RegistrySpooledBlob, AnIdenticalBlobStaysAndAnythingElseThereIsReplaced) {
    struct Case {
        std::string what;
        std::function<void()> place;  // what stands at the blob's name before the upload
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the same blob", [&] { write_text(blob_, kUpload); }, true},
        {"other bytes of the same length", [&] { write_text(blob_, std::string(kUpload.size(), 'x')); }, false},
        {"a shorter file", [&] { write_text(blob_, "short"); }, false},
        {"a link to the same bytes",
         [&] {
             write_text(data_ / "elsewhere", kUpload);
             fs::create_symlink(data_ / "elsewhere", blob_);
         },
         false},
    };
    for (const SpoolFiles files : {SpoolFiles::UnnamedWherePossible, SpoolFiles::Named}) {
        BodySpool spool = open_spool(files);
        for (const Case& test : cases) {
            fs::remove_all(data_ / "cas");
            fs::create_directories(shard_);
            test.place();
            const ino_t before = status_of(blob_).st_ino;
            const auto body = spooled(spool, kUpload);
            const ZarnTest::FlushRecorder flushes;
            ASSERT_TRUE(Detail::store_spooled_blob_durably(*body, blob_, digest_)) << test.what;
            // A blob found standing may be what a crashed attempt left in the page cache only.
            EXPECT_EQ(flushes.directories(), (std::vector{shard_, blobs_})) << test.what;
            const struct stat blob = status_of(blob_);
            EXPECT_TRUE(S_ISREG(blob.st_mode)) << test.what;
            EXPECT_EQ(read_text(blob_), kUpload) << test.what;
            EXPECT_EQ(blob.st_ino == before, test.kept) << test.what;
            if (!test.kept) {
                EXPECT_EQ(blob.st_mode & 07777, 0444U) << test.what;
            }
            const bool linked = files == SpoolFiles::UnnamedWherePossible && !test.kept;
            EXPECT_EQ(blob.st_ino == status_of(*body).st_ino, linked) << test.what;
            EXPECT_EQ(entries_of(shard_), std::vector{blob_}) << test.what;
        }
    }
}

TEST_F(RegistrySpooledBlob, AFailedDirectoryFlushIsRetriedAndAFailedPlacementLeavesNoBlob) {
    BodySpool spool = open_spool(SpoolFiles::UnnamedWherePossible);
    {
        const ZarnTest::FlushRecorder flushes({shard_});
        EXPECT_FALSE(Detail::store_spooled_blob_durably(*spooled(spool, kUpload), blob_, digest_));
    }
    // The name stood before its directory's flush failed; the retry flushes what it finds.
    ASSERT_EQ(read_text(blob_), kUpload);
    const ZarnTest::FlushRecorder flushes;
    ASSERT_TRUE(Detail::store_spooled_blob_durably(*spooled(spool, kUpload), blob_, digest_));
    EXPECT_EQ(flushes.files(), std::vector{blob_});
    EXPECT_EQ(flushes.directories(), (std::vector{shard_, blobs_}));

    // A shard that cannot be made (a file in its place): no blob, and the spool keeps nothing.
    fs::remove_all(data_ / "cas");
    fs::create_directories(blobs_);
    write_text(shard_, "in the way");
    EXPECT_FALSE(Detail::store_spooled_blob_durably(*spooled(spool, kUpload), blob_, digest_));
    EXPECT_EQ(entries_of(blobs_), std::vector{shard_});
    EXPECT_TRUE(entries_of(spool_dir_).empty());
}

namespace {

// The publish and cache routes given a body as the server hands a spooled one on.
class RegistrySpooledPublishing : public PublishFixture {
  protected:
    // `request` with its body moved to a spool file, kept (as the request keeps it) in `last_body`.
    HttpRequest spooled_request(const Req& request) {
        HttpRequest moved = request.get();
        last_body = spooled(spool, moved.body);
        moved.body.clear();
        moved.body_file = last_body;
        return moved;
    }

    HttpResponse call_spooled(const Req& request) { return call(spooled_request(request)); }

    // The spool of a data directory at `root`, as the server opens it.
    static BodySpool open_spool(const fs::path& root) {
        const Zarn::System::OwnedFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return BodySpool::adopt(Detail::make_body_spool_directory(root, directory.get()).value(),
                                Detail::body_spool_directory(root));
    }

    BodySpool spool = open_spool(dir.path());
    std::shared_ptr<SpooledBody> last_body;
};

}  // namespace

TEST_F(RegistrySpooledPublishing, AReleaseIsCheckedInItsSpoolFileWhichBecomesItsBlob) {
    const HttpResponse created =
        call_spooled(publish("demo", "1.0.0", demo_tar, alice).header("x-content-sha256", demo_sha));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(service->packages.at("demo").releases.at("1.0.0").size_bytes, demo_tar.size());
    EXPECT_EQ(status_of(blob_file(demo_sha)).st_ino, status_of(*last_body).st_ino);
    EXPECT_EQ(read_text(blob_file(demo_sha)), demo_tar);
    EXPECT_EQ(staged_entries(), 0U);

    // The same bytes again find the release: nothing more is stored.
    EXPECT_EQ(call_spooled(publish("demo", "1.0.0", demo_tar, alice)).status, 200);
    EXPECT_EQ(status_of(*last_body).st_nlink, 0U);
    // A variant is stored the same way, without a check of its bytes.
    const std::string variant = "machine code\n";
    ASSERT_EQ(call_spooled(publish_variant("demo", "1.0.0", "linux-x86_64", variant, alice)).status, 201);
    EXPECT_EQ(status_of(blob_file(Zarn::Build::Util::sha256_hex(variant))).st_ino, status_of(*last_body).st_ino);
    last_body.reset();
    EXPECT_TRUE(entries_of(spool.directory()).empty());
}

TEST_F(RegistrySpooledPublishing, RefusedUploadsLeaveNoBlobAndNoSpoolFile) {
    struct Case {
        std::string what;
        Req request;
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"a digest that does not match",
         publish("demo", "1.0.0", demo_tar, alice).header("x-content-sha256", std::string(64, 'a')), 400},
        {"no archive", publish("demo", "1.0.0", "this is not a tar archive", alice), 422},
        {"a cache blob under another key",
         Req("PUT", "/api/v1/cas/blobs/" + std::string(64, 'b')).bearer(alice).body(demo_tar), 400},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(call_spooled(test.request).status, test.status) << test.what;
        EXPECT_EQ(files_below(service->cas_blobs_dir), 0U) << test.what;
        EXPECT_EQ(staged_entries(), 0U) << test.what;
        EXPECT_EQ(status_of(*last_body).st_nlink, 0U) << test.what;
        last_body.reset();
        EXPECT_TRUE(entries_of(spool.directory()).empty()) << test.what;
    }
    EXPECT_EQ(files_below(service->action_blobs_dir), 0U);
}

TEST_F(RegistrySpooledPublishing, ACacheBlobIsItsSpoolFileAndARecordIsReadBack) {
    const std::string blob = std::string(100000, 'c');
    const std::string key = Zarn::Build::Util::sha256_hex(blob);
    const HttpResponse stored = call_spooled(Req("PUT", "/api/v1/cas/blobs/" + key).bearer(alice).body(blob));
    ASSERT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(status_of(service->action_blob_path(key)).st_ino, status_of(*last_body).st_ino);
    EXPECT_EQ(status_of(service->action_blob_path(key)).st_mode & 07777, 0444U);
    EXPECT_EQ(call_spooled(Req("PUT", "/api/v1/cas/blobs/" + key).bearer(alice).body(blob)).status, 200);

    const std::string record = R"({"outputs":")" + std::string(70000, 'r') + "\"}";
    ASSERT_EQ(call_spooled(Req("PUT", "/api/v1/cas/actions/" + key).bearer(alice).body(record)).status, 201);
    EXPECT_EQ(read_text(service->action_record_path(key)), record);
    EXPECT_EQ(call_spooled(Req("PUT", "/api/v1/cas/actions/" + std::string(64, 'd')).bearer(alice).body("{")).status,
              400);
    last_body.reset();
    EXPECT_TRUE(entries_of(spool.directory()).empty());
}
