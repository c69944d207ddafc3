// The extraction worker program: command line, exit statuses, stderr lines and extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/System/Process/Run.hpp"
#include "Zarn/System/TempDir.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ZarnTest::TarBuilder;

// Runs the worker binary as a child process and judges it from outside, by its exit status, both
// output streams and the files it leaves in the stage. The fixture makes a temporary directory
// holding a stage and a three-entry tar. A test builds a command line with args_for or by hand,
// passes it to run_worker, and then reads the inventory or the extracted tree. The stage is shared
// by all runs within one test, so tests that extract repeatedly delete and recreate it where
// leftovers could affect the next result.
const fs::path kWorker = fs::path(ZARN_BIN_DIR) / "zarn-extraction-worker";

struct WorkerOutcome {
    int exit_code = -1;
    std::string stdout_data;
    std::string stderr_data;
};

WorkerOutcome run_worker(std::vector<std::string> args) {
    auto run = Zarn::Process::run(kWorker, std::move(args), {}, std::chrono::seconds(60)).value();
    return {run.exit_code, run.stdout_data, run.stderr_data};
}

class ArchiveWorker : public ::testing::Test {
  protected:
    // The stage must already hold a "tree" directory, because the worker does not create one:
    // without it the run ends with status 3.
    void SetUp() override {
        fs::create_directories(stage_ / "tree");
        // Later numbers depend on these entries: d/a.txt has 6 bytes, run.sh has 10 and is the one
        // packed as 0755, and there are three entries in all.
        ZarnTest::write_file(
            archive_,
            TarBuilder().directory("d").file("d/a.txt", "alpha\n").file("run.sh", "#!/bin/sh\n", 0755).finish());
    }

    std::vector<std::string> args_for(const fs::path& archive, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--archive", archive.string(), "--stage", stage_.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Reads whatever the last successful run left, so a stage that is not reset could show an
    // older run's text.
    std::string inventory() const { return ZarnTest::to_string(ZarnTest::read_file(stage_ / "inventory.txt")); }

    // dir_ has to stay first: stage_ and archive_ are initialised from it, and members are
    // initialised in order of declaration.
    Zarn::FileSystem::TempDir dir_{"archive_worker_"};
    fs::path stage_ = dir_ / "stage";
    fs::path archive_ = dir_ / "a.tar";
};

struct Invocation {
    std::vector<std::string> args;
    std::string stderr_text;
    int exit_code;
};

TEST_F(ArchiveWorker, RefusesBadCommandLinesWithStatusTwo) {
    const std::string a = archive_.string();
    const std::string s = stage_.string();
    const std::string missing = "missing --archive or --stage\n";
    const std::string unknown = "unknown worker argument\n";
    // A required option without its value counts as missing, while --max-rss without one is an
    // unknown argument. Numbers must be plain digits that fit 64 bits: 18446744073709551616 is
    // 2^64, one too many, and signs, blanks, suffixes and empty text are refused too.
    const std::vector<Invocation> cases = {
        {{}, missing, 2},
        {{"--archive"}, missing, 2},
        {{"--stage", s, "--archive"}, missing, 2},
        {{"--archive", a}, missing, 2},
        {{"--archive", a, "--stage", ""}, missing, 2},
        {{"--archive", a, "--stage", s, "--max-entries", "-1"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-file", "10k"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-total", "18446744073709551616"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-metadata", ""}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-compressed", "+5"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--timeout-ms", " 5"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-rss"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--bogus"}, unknown, 2},
        {{"--archive", a, "--stage", s, "5"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--max-file=5"}, unknown, 2},
        {{"--archive", a, "--stage", s, "--Archive", a}, unknown, 2},
        // The command line is refused before anything is opened.
        {{"--bogus", "--archive", a, "--stage", s}, unknown, 2},
    };
    for (const auto& c : cases) {
        const auto outcome = run_worker(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.stderr_data, c.stderr_text) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.stdout_data, "");
    }
    // All the cases share one stage, so a single check after the loop shows that none of them
    // wrote an inventory.
    EXPECT_FALSE(fs::exists(stage_ / "inventory.txt"));
}

TEST_F(ArchiveWorker, ReportsUnusableStagesAndArchives) {
    // The link points to a usable stage, so the refusal is about the link itself.
    fs::create_symlink(stage_, dir_ / "stage-link");
    // This directory opens as a stage but has no "tree" inside, which gives the second message
    // with the same status.
    fs::create_directory(dir_ / "bare");
    const fs::path missing = dir_ / "none.tar";
    const std::vector<Invocation> cases = {
        {{"--archive", archive_.string(), "--stage", (dir_ / "stage-link").string()}, "cannot open stage dir\n", 3},
        {{"--archive", archive_.string(), "--stage", (dir_ / "nowhere").string()}, "cannot open stage dir\n", 3},
        {{"--archive", archive_.string(), "--stage", (dir_ / "bare").string()}, "cannot open stage tree dir\n", 3},
        {{"--archive", missing.string(), "--stage", stage_.string()},
         "Archive: open '" + missing.string() + "': No such file or directory\n",
         4},
    };
    for (const auto& c : cases) {
        const auto outcome = run_worker(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.args[3];
        EXPECT_EQ(outcome.stderr_data, c.stderr_text) << c.args[3];
    }
}

TEST_F(ArchiveWorker, ExtractsIntoTheStageAndWritesTheInventory) {
    // 18446744073709551615 is 2^64 - 1, the largest value accepted; one more is refused as a bad
    // command line.
    const auto outcome = run_worker(args_for(archive_, {"--max-entries", "18446744073709551615"}));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_data;
    EXPECT_EQ(outcome.stderr_data, "");
    EXPECT_EQ(outcome.stdout_data, "");
    // Each line holds kind, size, octal mode and path, in archive order, and a directory has size
    // 0.
    EXPECT_EQ(inventory(), "ZARN_ARCHIVE_INVENTORY_V1\nD 0 755 d\nF 6 644 d/a.txt\nF 10 755 run.sh\n");
    EXPECT_EQ(ZarnTest::to_string(ZarnTest::read_file(stage_ / "tree" / "d" / "a.txt")), "alpha\n");
}

TEST_F(ArchiveWorker, PreserveExecAndAllowZeroReadAnyNumberAsAFlag) {
    // The last occurrence of a repeated option wins: 7 turns the flag on, 0 turns it off again,
    // and run.sh drops from 755 to 644.
    EXPECT_EQ(run_worker(args_for(archive_, {"--preserve-exec", "7", "--preserve-exec", "0"})).exit_code, 0);
    EXPECT_EQ(inventory(), "ZARN_ARCHIVE_INVENTORY_V1\nD 0 755 d\nF 6 644 d/a.txt\nF 10 644 run.sh\n");
    struct stat info {};
    ASSERT_EQ(::stat((stage_ / "tree" / "run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U);

    const fs::path empty = dir_ / "empty.tar";
    ZarnTest::write_file(empty, TarBuilder().finish());
    fs::remove_all(stage_);
    fs::create_directories(stage_ / "tree");
    // "000" reads as zero and cancels the earlier 1, so the entry limit of 0 is refused. The
    // status is 5 rather than 2 because the command line itself was well formed.
    const auto refused =
        run_worker(args_for(empty, {"--max-entries", "0", "--allow-zero", "1", "--allow-zero", "000"}));
    EXPECT_EQ(refused.exit_code, 5);
    EXPECT_EQ(refused.stderr_data,
              "Archive::ReadLimits: limits must be non-zero unless allow_zero_entries is explicitly enabled\n");
    EXPECT_EQ(run_worker(args_for(empty, {"--max-entries", "0", "--allow-zero", "2"})).exit_code, 0);
    EXPECT_EQ(inventory(), "ZARN_ARCHIVE_INVENTORY_V1\n");
}

TEST_F(ArchiveWorker, ExitsFortyTwoOnALimitAndFiveOnOtherFailures) {
    // The limits sit just below what the archive needs: 2 entries against three, 5 bytes against
    // the 6 of d/a.txt. An expired deadline ends with 5, so 42 does not cover it.
    const std::vector<Invocation> cases = {
        {args_for(archive_, {"--max-entries", "2"}), "Archive::Reader: entry count exceeds limit\n", 42},
        {args_for(archive_, {"--max-rss", "1"}), "Archive: decoder exceeded configured RSS limit\n", 42},
        {args_for(archive_, {"--max-file", "5"}), "Archive::Reader: declared entry size exceeds policy\n", 42},
        // A time-out of 0 puts the deadline at the start of the extraction.
        {args_for(archive_, {"--timeout-ms", "0"}), "Archive::Reader: deadline expired\n", 5},
    };
    for (const auto& c : cases) {
        fs::remove_all(stage_);
        fs::create_directories(stage_ / "tree");
        const auto outcome = run_worker(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.stderr_text;
        EXPECT_EQ(outcome.stderr_data, c.stderr_text);
    }
    const fs::path garbage = dir_ / "garbage.tar";
    ZarnTest::write_file(garbage, std::string(1024, 'x'));
    const auto outcome = run_worker(args_for(garbage));
    EXPECT_EQ(outcome.exit_code, 5);
    EXPECT_TRUE(outcome.stderr_data.starts_with("Archive: open archive: ")) << outcome.stderr_data;
}

TEST_F(ArchiveWorker, LargestTimeOutAndFileLimitDoNotWrapItsResourceLimits) {
    const fs::path big = dir_ / "big.tar";
    // The 2 MiB size exposes a wrapped limit: 2^64 - 1 plus an allowance of 1048576 would wrap to
    // 1048575, less than the 2097152 bytes to be written.
    ZarnTest::write_file(big, TarBuilder().file("big.bin", std::string(2 * 1024 * 1024, 'z')).finish());
    for (const char* option : {"--timeout-ms", "--max-file"}) {
        fs::remove_all(stage_);
        fs::create_directories(stage_ / "tree");
        const auto outcome = run_worker(args_for(big, {option, "18446744073709551615"}));
        EXPECT_EQ(outcome.exit_code, 0) << option << ": " << outcome.stderr_data;
        EXPECT_EQ(fs::file_size(stage_ / "tree" / "big.bin"), 2U * 1024 * 1024) << option;
    }
}

}  // namespace
