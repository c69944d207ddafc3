// The blob store: a staged upload becomes its blob by one rename, keeps an identical blob, replaces
// a damaged one, and is copied when the staging area is on another file system; every way ends with
// the blob file, its shard and the blobs directory flushed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "Registry/BlobStore.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/FlushRecorder.hpp"
#include "support/Forked.hpp"

namespace {

namespace fs = std::filesystem;
using Zarn::Build::Registry::Detail::create_upload_staging;
using Zarn::Build::Registry::Detail::store_blob_durably;

const std::string kUpload = "the bytes of one upload\n";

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

class RegistryBlobStore : public ::testing::Test {
  protected:
    // A staged upload in a fresh staging directory, as the publish road writes it.
    fs::path stage(const Zarn::FileSystem::TempDir& staging) {
        const fs::path staged = staging / "upload.tar";
        write_text(staged, kUpload);
        return staged;
    }

    // Whether `flushes` shows the blob file, its shard and the blobs directory flushed, in that order.
    bool flushed_durably(const ZarnTest::FlushRecorder& flushes) const {
        return flushes.files() == std::vector<fs::path>{blob_} && flushes.directories() == std::vector{shard_, blobs_};
    }

    Zarn::FileSystem::TempDir data_{"registry_blobs_"};
    std::string digest_ = Zarn::Build::Util::sha256_hex(kUpload);
    fs::path blobs_ = data_ / "cas" / "blobs";
    fs::path shard_ = blobs_ / digest_.substr(0, 2);
    fs::path blob_ = shard_ / digest_;
};

}  // namespace

TEST_F(RegistryBlobStore, TheStagedUploadBecomesTheBlobByRename) {
    auto staging = create_upload_staging(data_.path(), "qel_reg_probe_").value();
    const fs::path staged = stage(staging);
    const ino_t staged_inode = status_of(staged).st_ino;
    const ZarnTest::FlushRecorder flushes;
    ASSERT_TRUE(store_blob_durably(staged, blob_, kUpload.size(), digest_));
    EXPECT_TRUE(flushed_durably(flushes));
    const struct stat blob = status_of(blob_);
    EXPECT_EQ(blob.st_ino, staged_inode);  // the same file: no second copy was written
    EXPECT_EQ(blob.st_mode & 07777, 0444U);
    EXPECT_EQ(read_text(blob_), kUpload);
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(RegistryBlobStore, AnIdenticalBlobStaysAndAnythingElseThereIsReplaced) {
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
    for (const Case& test : cases) {
        fs::remove_all(data_ / "cas");
        fs::create_directories(blob_.parent_path());
        test.place();
        const ino_t before = status_of(blob_).st_ino;
        auto staging = create_upload_staging(data_.path(), "qel_reg_probe_").value();
        const fs::path staged = stage(staging);
        const ZarnTest::FlushRecorder flushes;
        ASSERT_TRUE(store_blob_durably(staged, blob_, kUpload.size(), digest_)) << test.what;
        // A blob found standing may be what a crashed attempt left in the page cache only.
        EXPECT_TRUE(flushed_durably(flushes)) << test.what;
        const struct stat blob = status_of(blob_);
        EXPECT_TRUE(S_ISREG(blob.st_mode)) << test.what;
        EXPECT_EQ(read_text(blob_), kUpload) << test.what;
        EXPECT_EQ(blob.st_ino == before, test.kept) << test.what;
        EXPECT_EQ(fs::exists(staged), test.kept) << test.what;
    }
}

TEST_F(RegistryBlobStore, AStagingAreaOnAnotherFileSystemIsCopied) {
    const fs::path staging_root = data_ / "tmp";
    fs::create_directories(staging_root);
    const auto outcome = ZarnTest::run_forked([&] {
        // A private mount namespace: the tmpfs vanishes with this child whatever happens.
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", staging_root.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        auto staging = create_upload_staging(data_.path(), "qel_reg_probe_");
        FORKED_CHECK(staging);
        const fs::path staged = stage(*staging);
        const ZarnTest::FlushRecorder flushes;
        FORKED_CHECK(store_blob_durably(staged, blob_, kUpload.size(), digest_));
        FORKED_CHECK(flushed_durably(flushes));
        FORKED_CHECK(read_text(blob_) == kUpload);
        FORKED_CHECK((status_of(blob_).st_mode & 07777) == 0444);
        FORKED_CHECK(fs::exists(staged));
        return 0;
    });
    if (outcome.exit_code == 77) GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

TEST_F(RegistryBlobStore, ARetryFlushesTheBlobAndBothDirectoriesThatAFailedFlushLeftBehind) {
    for (const fs::path& failing : {shard_, blobs_}) {
        fs::remove_all(data_ / "cas");
        {
            const ZarnTest::FlushRecorder flushes({failing});
            auto staging = create_upload_staging(data_.path(), "qel_reg_probe_").value();
            EXPECT_FALSE(store_blob_durably(stage(staging), blob_, kUpload.size(), digest_)) << failing;
        }
        // The failed attempt left its blob in place, maybe in the page cache only.
        ASSERT_EQ(read_text(blob_), kUpload) << failing;
        const ZarnTest::FlushRecorder flushes;
        auto staging = create_upload_staging(data_.path(), "qel_reg_probe_").value();
        ASSERT_TRUE(store_blob_durably(stage(staging), blob_, kUpload.size(), digest_)) << failing;
        EXPECT_TRUE(flushed_durably(flushes)) << failing << ": files " << ::testing::PrintToString(flushes.files())
                                              << ", directories " << ::testing::PrintToString(flushes.directories());
    }
}
