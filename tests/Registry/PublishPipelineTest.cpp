// The publish road that source releases and binary variants share: server faults are answered
// without server paths, logged with their whole chain and audited as failures, never as a refused
// archive; refusals never name the staging directory.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "Registry/PublishPipeline.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "support/CapturedLog.hpp"
#include "support/FlushRecorder.hpp"
#include "support/Forked.hpp"
#include "support/PublishFixture.hpp"
#include "support/TarFixtures.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

class RegistryPublishPipeline : public PublishFixture {};

}  // namespace

TEST_F(RegistryPublishPipeline, ServerFaultsNameTheStepAndLogTheChain) {
    // The variant requests attach to this release, so it must exist before any fault is set up.
    store_release("demo", "1.0.0", demo_tar);
    const std::string artifact = "artifact bytes";
    const std::filesystem::path data_dir = service->config.data_dir;
    struct Case {
        std::string what;
        std::function<void()> fault;
        std::string code;
        std::string message;
        bool cause_names_a_path;
    };
    // A regular file at the path makes every attempt to create or use a directory there fail. The
    // parents are created first, since the stream cannot open a file in a missing directory.
    const auto block = [](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "a file where a directory belongs";
    };
    const std::vector<Case> cases = {
        {"staging", [&] { block(data_dir / "tmp"); }, "stage_error", "Registry: upload not staged", true},
        {"blob store", [&] { block(data_dir / "cas" / "blobs"); }, "blob_publish_failed",
         "Registry: upload not stored in the blob store", true},
        {"save", [&] { break_saves(); }, "metadata_commit_failed", "Registry: metadata document not saved", true},
    };
    for (const Case& test : cases) {
        // Both kinds of upload go through each fault, because they must answer, log and audit it
        // alike.
        for (const bool variant : {false, true}) {
            const std::string what = test.what + (variant ? " (variant)" : " (release)");
            // Clears the obstacle of the previous round, whether it is a file or a directory; a
            // missing path is no error. Removing the blob store also drops blobs stored earlier,
            // so each upload has to be stored anew.
            std::filesystem::remove_all(data_dir / "tmp");
            std::filesystem::remove_all(data_dir / "cas");
            std::filesystem::remove_all(service->lock_path);
            test.fault();
            CapturedLog log(Zarn::Log::Level::Error);
            // Taken after the fault is set and just before the request, so that the checks below
            // count only the entry this request adds.
            const std::size_t audits = service->audits.size();
            const HttpResponse answer = call(variant ? publish_variant("demo", "1.0.0", "x", artifact, alice)
                                                     : publish("demo", "2.0.0", demo_tar, alice));
            EXPECT_EQ(answer.status, 500) << what;
            EXPECT_EQ(error_code(answer), test.code) << what;
            EXPECT_EQ(error_message(answer), test.message) << what;
            EXPECT_EQ(answer.body.find(data_dir.native()), std::string::npos) << what << ": " << answer.body;
            const auto lines = log.messages("Registry", Zarn::Log::Level::Error);
            ASSERT_EQ(lines.size(), 1u) << what;
            const std::string target = variant ? "binary.publish demo@1.0.0/x" : "package.publish demo@2.0.0";
            const std::string head = test.message + " (" + test.code + "): " + target + "; caused by: ";
            EXPECT_EQ(lines[0].rfind(head, 0), 0u) << what << ": " << lines[0];
            // The cause below the step, which names where the server failed, stays in the log.
            EXPECT_NE(lines[0].find(data_dir.native()), std::string::npos) << what << ": " << lines[0];
            // A storage step that failed is recorded as the server's failure; a save that failed
            // undoes the publish and leaves no entry.
            if (test.code == "metadata_commit_failed") {
                EXPECT_EQ(service->audits.size(), audits) << what;
            } else {
                ASSERT_EQ(service->audits.size(), audits + 1) << what;
                EXPECT_EQ(service->audits.back().action, variant ? "binary.publish" : "package.publish") << what;
                EXPECT_EQ(service->audits.back().outcome, "failed") << what;
                EXPECT_EQ(service->audits.back().detail.rfind(test.message, 0), 0u)
                    << what << ": " << service->audits.back().detail;
                EXPECT_EQ(service->audits.back().detail.find(data_dir.native()), std::string::npos) << what;
            }
        }
    }
    // The last case leaves its obstacle in place, so it is cleared once more after the loop.
    std::filesystem::remove_all(service->lock_path);
    // Six failed requests must leave the records as they were, including those whose save failed
    // after the upload had been stored.
    EXPECT_FALSE(service->packages.at("demo").releases.contains("2.0.0"));
    EXPECT_TRUE(service->packages.at("demo").releases.at("1.0.0").binaries.empty());
}

// An upload that the server cannot unpack says nothing of the archive: a write the file system refuses
// (here a file size limit, as a full disk refuses it) or a failing rename of the unpacked tree is the
// server's 500 "stage_error", audited "failed"; the same upload is published once the cause is gone.
TEST_F(RegistryPublishPipeline, AnUnpackingTheServerCannotFinishIsItsFailureNotTheArchives) {
    // 1 MiB of one byte: a small body that unpacks to more than the limit below.
    const std::string roomy = to_string(compress_with("gzip", to_bytes(small_tar(std::string(1 << 20, 'z')))));
    const std::string unpacked = "Registry: upload not unpacked for its check";
    // Gives a bool rather than raising expectations, so the forked child and the parent can both
    // use it. The client sees only the general message, while the audit detail adds the reason, as
    // in "Registry: upload not unpacked for its check: File too large". No package entry and no
    // staged file may remain.
    const auto failed_as_the_servers = [&](const HttpResponse& answer, const std::string& reason) {
        return answer.status == 500 && error_code(answer) == "stage_error" && error_message(answer) == unpacked &&
               last_outcome("package.publish") == "failed" && service->audits.back().detail == unpacked + reason &&
               !service->packages.contains("roomy") && staged_entries() == 0;
    };
    // The file size limit and the signal setting apply to a whole process, so they are changed in
    // a child. The child's successful publish also stays out of this process's table, which lets
    // the parent publish the same version later.
    const ForkedOutcome limited = run_forked([&] {
        // The default action of this signal ends the process. Once it is ignored, a write past the
        // limit fails with EFBIG, which the server can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit files{};
        FORKED_CHECK(::getrlimit(RLIMIT_FSIZE, &files) == 0);
        const rlimit before = files;
        // 262144 bytes, a quarter of the 1 MiB file in the archive. Only the soft limit is
        // lowered, so the child may raise it again afterwards.
        files.rlim_cur = 256 << 10;
        FORKED_CHECK(::setrlimit(RLIMIT_FSIZE, &files) == 0);
        // The compressed body must fit under the limit, or storing the upload would fail before
        // any unpacking began.
        FORKED_CHECK(roomy.size() < files.rlim_cur);
        const HttpResponse answer = call(publish("roomy", "1.0.0", roomy, alice));
        FORKED_CHECK(failed_as_the_servers(answer, ": File too large"));
        FORKED_CHECK(::setrlimit(RLIMIT_FSIZE, &before) == 0);
        // The same version goes through once the limit is back, so the failed attempt reserved
        // nothing.
        FORKED_CHECK(call(publish("roomy", "1.0.0", roomy, alice)).status == 201);
        return 0;
    });
    // Checks made in the child reach this process only through its exit code and diagnostics.
    EXPECT_EQ(limited.exit_code, 0) << limited.diagnostics;

    {
        // The injected fault lasts until the end of this block; the publish after it runs with
        // renames working again.
        const Zarn::Archive::ArchiveFaultGuard rename_fails(Zarn::Archive::FaultPoint::PublishRenameUnsupported);
        CapturedLog log(Zarn::Log::Level::Error);
        EXPECT_TRUE(failed_as_the_servers(call(publish("roomy", "1.0.0", roomy, alice)), ": Function not implemented"))
            << service->audits.back().detail;
        EXPECT_EQ(log.messages("Registry", Zarn::Log::Level::Error).size(), 1u);
    }
    EXPECT_EQ(call(publish("roomy", "1.0.0", roomy, alice)).status, 201);
    // A refused archive is still the client's: 422, audited "rejected".
    const HttpResponse refused = call(publish("roomy", "1.0.1", "no archive at all", alice));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(error_code(refused), "invalid_archive");
    EXPECT_EQ(last_outcome("package.publish"), "rejected");
}

// The first attempt puts the blob in place but fails to flush a directory above it. A retry that
// took the file's presence as proof of durability could acknowledge an upload that a crash would
// still lose, so it has to flush everything again.
TEST_F(RegistryPublishPipeline, ARetryAfterAFailedDirectoryFlushFlushesTheBlobBeforeItIsAcknowledged) {
    store_release("demo", "1.0.0", demo_tar);
    // Runs from 1 to 4 and gives each round its own bytes and version.
    int upload = 0;
    for (const bool variant : {false, true}) {
        for (const bool shard_fails : {true, false}) {
            // Bytes of their own, so that the first attempt finds no blob and stores one.
            const std::string bytes = small_tar(fmt::format("upload {}\n", ++upload));
            // For a variant this is the variant's name under demo 1.0.0, not a release version.
            const std::string version = fmt::format("2.0.{}", upload);
            const std::string what = fmt::format("{}, {} flush failed", variant ? "variant" : "release",
                                                 shard_fails ? "shard" : "blobs directory");
            const auto request = [&] {
                return variant ? publish_variant("demo", "1.0.0", version, bytes, alice)
                               : publish("demo", version, bytes, alice);
            };
            const std::filesystem::path blob = blob_file(digest_of(bytes));
            // The blob lies in a shard directory, which in turn lies in the blobs directory. Each
            // new directory entry becomes durable through a flush of the directory that holds it,
            // so both levels matter.
            const std::filesystem::path shard = blob.parent_path();
            {
                CapturedLog log(Zarn::Log::Level::Error);
                // The directory given here is the one whose flush fails; the block ends the
                // recorder before the retry.
                const FlushRecorder flushes({shard_fails ? shard : shard.parent_path()});
                const HttpResponse first = call(request());
                EXPECT_EQ(first.status, 500) << what;
                EXPECT_EQ(error_code(first), "blob_publish_failed") << what;
            }
            ASSERT_TRUE(std::filesystem::exists(blob)) << what;  // left by the failed attempt
            // A fresh recorder without failing directories, so that the lists below hold the
            // retry's flushes alone.
            const FlushRecorder flushes;
            EXPECT_EQ(call(request()).status, 201) << what;
            EXPECT_EQ(flushes.files(), std::vector{blob}) << what;
            // The order counts as well: the shard first, then its parent. The file flush is
            // recorded in a separate list, so its place relative to these is not checked here.
            EXPECT_EQ(flushes.directories(), (std::vector{shard, shard.parent_path()})) << what;
        }
    }
    // The seeded 1.0.0 plus 2.0.1 and 2.0.2 from the release rounds; the two variant rounds add
    // binaries to 1.0.0 instead.
    EXPECT_EQ(service->packages.at("demo").releases.size(), 3U);
    EXPECT_EQ(service->packages.at("demo").releases.at("1.0.0").binaries.size(), 2U);
}

TEST_F(RegistryPublishPipeline, AFailingHashIsLoggedWithItsCause) {
    using Zarn::Crypto::FaultOperation;
    CapturedLog log(Zarn::Log::Level::Error);
    // Declared outside the block so that the answer outlives the guard, and the checks run with
    // hashing restored.
    HttpResponse answer;
    {
        // The first digest authenticates the token; the upload's own digest fails.
        Zarn::Crypto::ScopedFaultGuard guard(
            {FaultOperation::HasherFinalize, Zarn::Crypto::CryptoErrorCode::BackendFailure, 1});
        answer = call(publish("demo", "1.0.0", demo_tar, alice));
    }
    EXPECT_EQ(error_code(answer), "internal_error");
    EXPECT_EQ(error_message(answer), "Registry: upload digest not computed");
    const auto lines = log.messages("Registry", Zarn::Log::Level::Error);
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is fixed; the text of the cause is left to the crypto layer.
    EXPECT_EQ(lines[0].rfind(
                  "Registry: upload digest not computed (internal_error): package.publish demo@1.0.0; caused by: ", 0),
              0u)
        << lines[0];
}

TEST(RegistryPublishPipelineText, RefusalsKeepTheUploadsFilesButNotTheStagingDirectory) {
    using Zarn::Build::Registry::Detail::hide_staging_path;
    // The directory is never created: the function is given here only a message and a path to look
    // for in it.
    const std::filesystem::path staging = "/srv/registry/tmp/qel_reg_probe_0123456789abcdef";
    struct Case {
        std::string message;
        std::string shown;
    };
    // A file below the directory keeps its relative name, so "/upload.tar" behind the staging path
    // becomes "upload.tar"; the bare directory becomes "."; and each occurrence in a message is
    // replaced. A path from the archive itself, such as '../x', has to stay, since it tells the
    // uploader which entry was refused.
    const std::vector<Case> cases = {
        {"Archive: open '" + staging.native() + "/upload.tar': Permission denied",
         "Archive: open 'upload.tar': Permission denied"},
        {"extract_safe_tar: cannot open parent '" + staging.native() + "': No such file or directory",
         "extract_safe_tar: cannot open parent '.': No such file or directory"},
        {"twice: " + staging.native() + "/a and " + staging.native() + "/extracted/b", "twice: a and extracted/b"},
        {"Archive: entry '../x' escapes the destination", "Archive: entry '../x' escapes the destination"},
    };
    for (const Case& test : cases) EXPECT_EQ(hide_staging_path(test.message, staging), test.shown);
}
