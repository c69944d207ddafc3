// Backup and restore of the metadata document and the release and variant blobs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Build/Platform/FileOpsTesting.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"
#include "support/CapturedLog.hpp"
#include "support/FlushRecorder.hpp"
#include "support/Forked.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace fs = std::filesystem;
using Zarn::Log::Level;
namespace seam = Zarn::Build::Platform::detail::testing;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The permission bits of `root` and of everything below it, by the path below `root` ("." itself).
std::map<std::string, mode_t> modes_below(const fs::path& root) {
    std::map<std::string, mode_t> modes;
    const auto note = [&](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) modes[path.lexically_relative(root).string()] = status.st_mode & 07777;
    };
    note(root);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) note(entry.path());
    return modes;
}

// The entries of the tree at `root` whose bits are not those of a private tree: directories 0700, the release
// blobs 0444 as in the live store, every other file 0600.
std::map<std::string, mode_t> open_entries(const fs::path& root) {
    std::map<std::string, mode_t> open;
    for (const auto& [path, mode] : modes_below(root)) {
        const fs::path entry = root / path;
        const bool blob = fs::path(path).parent_path().parent_path() == fs::path("cas") / "blobs";
        const mode_t expected = fs::is_directory(entry) ? 0700 : blob ? 0444 : 0600;
        if (mode != expected) open[path] = mode;
    }
    return open;
}

fs::path backup_blob(const fs::path& backup, const std::string& digest) {
    return backup / "cas" / "blobs" / digest.substr(0, 2) / digest;
}

// Whether `line` is among the lines `said` exactly once; the failure shows them all.
::testing::AssertionResult said_once(const std::vector<std::string>& said, const std::string& line) {
    if (std::ranges::count(said, line) == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not said once: " << line << "\nsaid:\n"
                                         << fmt::format("{}", fmt::join(said, "\n"));
}

// Gives the read-only blob at `blob` other bytes, as damage below the registry would.
void damage(const fs::path& blob, std::string_view bytes) {
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    write_file(blob, bytes);
    fs::permissions(blob, fs::perms(0444));
}

// What stands at a name instead of a good regular file.
enum class Odd : std::uint8_t { LinkToGoodCopy, LinkElsewhere, DanglingLink, Directory, Fifo, EmptyFile, WrongBytes };

constexpr Odd kOdds[] = {Odd::LinkToGoodCopy, Odd::LinkElsewhere, Odd::DanglingLink, Odd::Directory,
                         Odd::Fifo,           Odd::EmptyFile,     Odd::WrongBytes};

std::string_view name_of(Odd odd) {
    switch (odd) {
        case Odd::LinkToGoodCopy: return "a symbolic link to a good copy";
        case Odd::LinkElsewhere: return "a symbolic link to another file";
        case Odd::DanglingLink: return "a dangling symbolic link";
        case Odd::Directory: return "a directory";
        case Odd::Fifo: return "a FIFO";
        case Odd::EmptyFile: return "an empty regular file";
        case Odd::WrongBytes: return "a regular file of other bytes";
    }
    return "?";
}

bool is_regular(Odd odd) { return odd == Odd::EmptyFile || odd == Odd::WrongBytes; }

// Puts `odd` at `path` in place of the regular file there; what links lead to goes into `scratch`.
void put_odd(const fs::path& path, Odd odd, const fs::path& scratch) {
    const fs::path good_copy = scratch / "good-copy";
    fs::copy_file(path, good_copy, fs::copy_options::overwrite_existing);
    fs::remove(path);
    switch (odd) {
        case Odd::LinkToGoodCopy: fs::create_symlink(good_copy, path); break;
        case Odd::LinkElsewhere:
            write_file(scratch / "elsewhere", "other bytes");
            fs::create_symlink(scratch / "elsewhere", path);
            break;
        case Odd::DanglingLink: fs::create_symlink(scratch / "nowhere", path); break;
        case Odd::Directory: write_file(path / "inside", "other bytes"); break;
        case Odd::Fifo: ::mkfifo(path.c_str(), 0600); break;
        case Odd::EmptyFile: write_file(path, ""); break;
        case Odd::WrongBytes: write_file(path, "other bytes"); break;
    }
}

// Whether `path` is a regular file itself that holds `bytes`.
bool holds_bytes(const fs::path& path, std::string_view bytes) {
    return fs::is_regular_file(fs::symlink_status(path)) && read_text(path) == bytes;
}

// Whether a line that `log` took in holds `fragment`.
bool said_with(const CapturedLog& log, const std::string& fragment) {
    return std::ranges::any_of(log.messages("Registry"),
                               [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

// Ends a forked case when `condition` is false, with the warnings said so far.
#define CASE_CHECK(condition, log)                                                                                \
    do {                                                                                                          \
        if (!(condition)) {                                                                                       \
            return forked_failure(                                                                                \
                __LINE__, fmt::format("{}\nsaid:\n{}", #condition, fmt::join((log).messages("Registry"), "\n"))); \
        }                                                                                                         \
    } while (0)

class RegistryBackup : public RegistryFixture {
  protected:
    RegistryBackup() {
        // Two packages share one archive; a variant has its own artifact; one release lost its blob.
        release_digest = store_blob("release archive");
        variant_digest = store_blob("variant artifact");
        lost_digest = Zarn::Build::Util::sha256_hex(std::string_view("never stored"));
        ReleaseMeta release{.version = "1.0.0",
                            .sha256 = release_digest,
                            .size_bytes = 15,
                            .yanked = false,
                            .publisher = "admin",
                            .published_epoch = 1,
                            .signature = {},
                            .public_key = {},
                            .binaries = {}};
        release.binaries["x86"] = BinaryReleaseMeta{.variant_id = "x86",
                                                    .sha256 = variant_digest,
                                                    .size_bytes = 16,
                                                    .yanked = false,
                                                    .signature = {},
                                                    .public_key = {},
                                                    .publisher = "admin",
                                                    .published_epoch = 2};
        add_package("demo", release);
        release.binaries.clear();
        add_package("twin", release);
        release.version = "2.0.0";
        release.sha256 = lost_digest;
        add_package("lost", release);
        // A record whose digest is no digest must not steer a copy anywhere.
        release.sha256 = "../../../outside";
        add_package("odd", release);
        EXPECT_TRUE(service->save_locked().has_value());
    }

    std::string store_blob(std::string_view bytes) {
        const std::string digest = Zarn::Build::Util::sha256_hex(bytes);
        write_file(service->blob_path(digest), bytes);
        return digest;
    }
    void add_package(const std::string& name, const ReleaseMeta& release) {
        PackageMeta package{.name = name, .description = {}, .is_private = false, .owners = {"admin"}, .releases = {}};
        package.releases[release.version] = release;
        service->packages[name] = package;
    }
    // A second registry on its own fresh data directory.
    std::unique_ptr<RegistryService> open_fresh(const std::string& name) {
        RegistryConfig config;
        config.data_dir = dir.path() / name;
        auto opened = RegistryService::open(std::move(config));
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    fs::path backup = dir.path() / "backup";
    std::string release_digest;
    std::string variant_digest;
    std::string lost_digest;
};

TEST_F(RegistryBackup, BackupCopiesDocumentAndEveryReferencedBlobOnce) {
    {
        // The lost release is skipped, and said; a record whose digest is no digest names no blob, and is
        // said too.
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->backup_to(backup).has_value());
        EXPECT_EQ(log.messages("Registry"),
                  (std::vector<std::string>{fmt::format("RegistryService::backup_to: release lost@2.0.0 not backed up: "
                                                        "its blob '{}' is missing from the data directory",
                                                        service->blob_path(lost_digest).string()),
                                            "RegistryService::backup_to: release odd@2.0.0 not backed up: its digest "
                                            "\"../../../outside\" is no SHA-256 digest, so it names no blob"}));
    }
    EXPECT_EQ(read_text(backup / "metadata.v1.json"), read_text(service->metadata_path));
    EXPECT_EQ(read_text(backup_blob(backup, release_digest)), "release archive");
    EXPECT_EQ(read_text(backup_blob(backup, variant_digest)), "variant artifact");
    EXPECT_FALSE(fs::exists(backup_blob(backup, lost_digest)));
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));
    struct stat status {};
    ASSERT_EQ(::stat(backup_blob(backup, release_digest).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);

    // A second run adds what is new and copies nothing that the backup has.
    const std::uint64_t release_inode = inode_of(backup_blob(backup, release_digest));
    ReleaseMeta newer = service->packages.at("demo").releases.at("1.0.0");
    newer.version = "1.1.0";
    newer.sha256 = store_blob("newer archive");
    newer.binaries.clear();
    service->packages.at("demo").releases[newer.version] = newer;
    ASSERT_TRUE(service->backup_to(backup).has_value());
    EXPECT_EQ(inode_of(backup_blob(backup, release_digest)), release_inode);
    EXPECT_EQ(read_text(backup_blob(backup, newer.sha256)), "newer archive");
    EXPECT_NE(read_text(backup / "metadata.v1.json").find("1.1.0"), std::string::npos);
}

// A blob that the backup holds already is read again and checked against its name: a damaged copy is
// replaced from the data directory and said; when the data directory's copy is damaged too, the
// backup's stays as it is (no damage is copied over it) and that is said.
TEST_F(RegistryBackup, ABackupReplacesADamagedKeptBlobFromTheDataDirectory) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    damage(backup_blob(backup, release_digest), "release archivE");
    damage(backup_blob(backup, variant_digest), "variant artifacT");
    damage(service->blob_path(variant_digest), "variant artifacX");
    {
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->backup_to(backup).has_value());
        const std::vector<std::string> said = log.messages("Registry");
        const auto says = [&](const std::string& line) { return std::ranges::count(said, line) == 1; };
        EXPECT_TRUE(
            says(fmt::format("RegistryService::backup_to: release demo@1.0.0: the backup's copy of its blob "
                             "'{}' did not match its name; replaced from the data directory",
                             backup_blob(backup, release_digest).string())))
            << fmt::format("{}", fmt::join(said, "\n"));
        EXPECT_TRUE(says(
            fmt::format("RegistryService::backup_to: binary variant x86 of demo@1.0.0: the backup's "
                        "copy of its blob '{}' does not match its name, and the data directory holds no "
                        "good copy ('{}' is missing or damaged too); the damaged copy stays",
                        backup_blob(backup, variant_digest).string(), service->blob_path(variant_digest).string())))
            << fmt::format("{}", fmt::join(said, "\n"));
    }
    EXPECT_EQ(read_text(backup_blob(backup, release_digest)), "release archive");
    EXPECT_EQ(read_text(backup_blob(backup, variant_digest)), "variant artifacT");
    struct stat status {};
    ASSERT_EQ(::stat(backup_blob(backup, release_digest).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);
}

// A blob of the data directory that no longer matches its name is found while it is copied: it stays
// out of the backup (no copy, no shard made for it), each release that names it is said, and the
// record of the finished backup vouches only for what is there. A restore of that backup takes those
// releases in without the blob, said, as for a blob missing from the data directory.
TEST_F(RegistryBackup, ABackupLeavesOutABlobDamagedInTheDataDirectory) {
    damage(service->blob_path(release_digest), "release archivE");
    {
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->backup_to(backup).has_value());
        const std::vector<std::string> said = log.messages("Registry");
        for (const std::string_view release : {"demo@1.0.0", "twin@1.0.0"}) {
            EXPECT_TRUE(said_once(said, fmt::format("RegistryService::backup_to: release {} not backed up: its blob "
                                                    "'{}' in the data directory does not match its name (damaged)",
                                                    release, service->blob_path(release_digest).string())));
        }
    }
    EXPECT_FALSE(fs::exists(backup_blob(backup, release_digest).parent_path()));
    EXPECT_EQ(read_text(backup_blob(backup, variant_digest)), "variant artifact");
    EXPECT_EQ(read_text(backup / "backup-finished"),
              Zarn::Build::Util::sha256_hex(read_text(backup / "metadata.v1.json")) + "\n");

    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    const CapturedLog log(Level::Warning);
    ASSERT_TRUE(fresh->restore_from(backup).has_value());
    const std::vector<std::string> said = log.messages("Registry");
    for (const std::string_view release : {"demo@1.0.0", "twin@1.0.0"}) {
        EXPECT_TRUE(said_once(said, fmt::format("RegistryService::restore_from: release {} restored without its blob "
                                                "'{}': it is neither in the backup nor in the data directory",
                                                release, release_digest)));
    }
    EXPECT_FALSE(fs::exists(fresh->blob_path(release_digest)));
    EXPECT_EQ(read_text(fresh->blob_path(variant_digest)), "variant artifact");
}

// The document goes in after every blob it names, and the record of a finished backup after it: a
// backup cut short after its blobs (here every copy fails once the last new blob is in place) leaves
// the document and the record of the run before, which restore whole, or no document at all.
TEST_F(RegistryBackup, ABackupCutShortAfterItsBlobsLeavesTheEarlierDocument) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const std::string earlier_document = read_text(backup / "metadata.v1.json");
    const std::string earlier_record = read_text(backup / "backup-finished");
    ReleaseMeta newer = service->packages.at("demo").releases.at("1.0.0");
    newer.version = "1.1.0";
    newer.sha256 = store_blob("newer archive");
    newer.binaries.clear();
    service->packages.at("demo").releases[newer.version] = newer;
    const fs::path fresh_backup = dir.path() / "fresh-backup";
    for (const fs::path& target : {backup, fresh_backup}) {
        SCOPED_TRACE(target.filename());
        const seam::PlatformFaultGuard cut_short({.copy_sync = [&](seam::CopySync step) {
            const bool after_blobs = step == seam::CopySync::Temp && fs::exists(backup_blob(target, newer.sha256));
            return after_blobs ? std::optional<int>(EIO) : std::nullopt;
        }});
        ASSERT_FALSE(service->backup_to(target).has_value());
        EXPECT_EQ(read_text(backup_blob(target, newer.sha256)), "newer archive");
    }
    EXPECT_EQ(read_text(backup / "metadata.v1.json"), earlier_document);
    EXPECT_EQ(read_text(backup / "backup-finished"), earlier_record);
    EXPECT_FALSE(fs::exists(fresh_backup / "metadata.v1.json"));

    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->restore_from(backup).has_value());
    EXPECT_FALSE(fresh->packages.at("demo").releases.contains("1.1.0"));
    EXPECT_EQ(read_text(fresh->blob_path(release_digest)), "release archive");
    EXPECT_EQ(fresh->restore_from(fresh_backup).error().message,
              fmt::format("backup metadata missing: no file '{}'", (fresh_backup / "metadata.v1.json").string()));

    // Taken again, the backup finishes.
    ASSERT_TRUE(service->backup_to(backup).has_value());
    EXPECT_EQ(read_text(backup / "metadata.v1.json"), read_text(service->metadata_path));
    EXPECT_EQ(read_text(backup / "backup-finished"),
              Zarn::Build::Util::sha256_hex(read_text(service->metadata_path)) + "\n");
}

// A backup whose document names blobs that neither it nor the data directory holds is restored only
// when a finished backup recorded that document (those blobs were missing at the backup, which said
// so). Without that record (a backup cut short by a version that copied its document first, or one
// whose blobs went since) it is refused, and the data directory stays as it was; a backup of that
// version that holds every blob still restores.
TEST_F(RegistryBackup, ARestoreRefusesABackupThatLacksBlobsAndNoFinishedBackupRecorded) {
    service->packages.erase("lost");
    ASSERT_TRUE(service->save_locked().has_value());
    // As a backup that copied the document first and was cut short after the release's blob.
    const fs::path cut_short = dir.path() / "cut-short";
    fs::create_directories(cut_short);
    fs::copy_file(service->metadata_path, cut_short / "metadata.v1.json");
    write_file(backup_blob(cut_short, release_digest), "release archive");

    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    const std::string fresh_document = read_text(fresh->metadata_path);
    const std::string refusal = fmt::format(
        "cannot restore '{}': it is not a finished backup: its document names blobs that neither it nor "
        "the data directory holds: binary variant x86 of demo@1.0.0 (blob '{}'); a backup cut short "
        "leaves that (take the backup again)",
        cut_short.string(), variant_digest);
    const auto refused = fresh->restore_from(cut_short);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, refusal);
    EXPECT_EQ(read_text(fresh->metadata_path), fresh_document);
    EXPECT_TRUE(fresh->packages.empty());
    EXPECT_FALSE(fs::exists(fresh->blob_path(release_digest)));

    // Into a stopped registry's new data directory: it stays empty.
    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    RegistryConfig config;
    config.data_dir = empty;
    const auto refused_stopped = RegistryService::restore(config, cut_short);
    ASSERT_FALSE(refused_stopped.has_value());
    EXPECT_EQ(refused_stopped.error().message, refusal);
    EXPECT_TRUE(fs::is_empty(empty));

    // The restore is whole where the data directory holds what the backup lacks.
    write_file(fresh->blob_path(variant_digest), "variant artifact");
    ASSERT_TRUE(fresh->restore_from(cut_short).has_value());
    EXPECT_TRUE(fresh->packages.contains("demo"));

    // A finished backup of that version, the document and every blob it names, restores.
    write_file(backup_blob(cut_short, variant_digest), "variant artifact");
    ASSERT_TRUE(RegistryService::restore(config, cut_short).has_value());
    EXPECT_EQ(read_text(empty / "cas" / "blobs" / variant_digest.substr(0, 2) / variant_digest), "variant artifact");

    // A record of another document vouches for nothing.
    fs::remove(backup_blob(cut_short, variant_digest));
    write_file(cut_short / "backup-finished", Zarn::Build::Util::sha256_hex(std::string_view("other")) + "\n");
    auto other = open_fresh("other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->restore_from(cut_short).error().message, refusal);
}

// The temporary copies that a backup killed midway left in the backup directory go at the next backup
// into it, each said; nothing else there is touched.
TEST_F(RegistryBackup, ABackupRemovesTheTemporaryCopiesOfAnInterruptedOne) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const std::string entropy = "0123456789abcdef";
    const fs::path shard = backup_blob(backup, release_digest).parent_path();
    const std::vector<fs::path> leftovers = {
        shard / fmt::format(".{}.zarn_cp_{}", release_digest, entropy),
        backup / "cas" / "blobs" / "ab" / fmt::format(".ab{}.zarn_cp_{}", release_digest.substr(2), entropy),
        backup / fmt::format(".metadata.v1.json.zarn_cp_{}", entropy),
        backup / fmt::format(".audit.jsonl.zarn_cp_{}", entropy),
        backup / fmt::format(".backup-finished.zarn_tmp_{}", entropy),
    };
    const std::vector<fs::path> kept = {
        shard / fmt::format(".{}.zarn_cp_{}", release_digest, "not-hex-entropy!"),
        shard / "notes.txt",
        backup / fmt::format(".elsewhere.zarn_cp_{}", entropy),
    };
    for (const fs::path& file : leftovers) write_file(file, "part of a copy");
    for (const fs::path& file : kept) write_file(file, "someone's");
    std::vector<std::string> said;
    {
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->backup_to(backup).has_value());
        said = log.messages("Registry");
    }
    for (const fs::path& file : leftovers) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(std::ranges::count(said, fmt::format("RegistryService::backup_to: removed '{}' left by an "
                                                       "interrupted backup",
                                                       file.string())),
                  1)
            << file;
    }
    for (const fs::path& file : kept) EXPECT_EQ(read_text(file), "someone's") << file;
    EXPECT_TRUE(fs::is_regular_file(backup / "backup.lock")) << "the lock file is no leftover";
}

// A backup holds its directory for its whole run: a second backup into it, or a restore from it, is
// refused at once, naming the directory, rather than sweep the first one's copies in flight or read
// a backup half written; the first finishes. Here they come while the first copies its first blob.
TEST_F(RegistryBackup, ABackupHoldsItsDirectoryAgainstAnotherBackupAndARestore) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    ReleaseMeta newer = service->packages.at("demo").releases.at("1.0.0");
    newer.version = "1.1.0";
    newer.sha256 = store_blob("newer archive");
    newer.binaries.clear();
    service->packages.at("demo").releases[newer.version] = newer;
    auto other = open_fresh("other");
    auto reader = open_fresh("reader");
    ASSERT_TRUE(other && reader);
    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    std::optional<Zarn::Result::Result<void>> second_backup;
    std::optional<Zarn::Result::Result<RegistryService::CommittedSave>> restore;
    std::optional<Zarn::Result::Result<RegistryService::Restored>> restore_into_stopped;
    bool inside = false;
    const seam::PlatformFaultGuard meanwhile({.copy_sync = [&](seam::CopySync step) -> std::optional<int> {
        if (inside || step != seam::CopySync::Temp || second_backup) return std::nullopt;
        inside = true;
        second_backup.emplace(other->backup_to(backup));
        restore.emplace(reader->restore_from(backup));
        RegistryConfig config;
        config.data_dir = empty;
        restore_into_stopped.emplace(RegistryService::restore(std::move(config), backup));
        inside = false;
        return std::nullopt;
    }});
    const auto first = service->backup_to(backup);
    ASSERT_TRUE(first.has_value()) << Zarn::Result::format_chain(first.error());
    EXPECT_EQ(read_text(backup_blob(backup, newer.sha256)), "newer archive");
    ASSERT_TRUE(second_backup && restore && restore_into_stopped);
    const fs::path lock = backup / "backup.lock";
    ASSERT_FALSE(second_backup->has_value());
    EXPECT_EQ(second_backup->error().code, static_cast<std::int32_t>(Zarn::System::SystemErrorCode::Busy));
    EXPECT_EQ(second_backup->error().message,
              fmt::format("RegistryService::backup_to: backup directory '{}' is in use: another backup is writing it "
                          "or a restore is reading it (it holds '{}' locked); back up again once that has finished",
                          backup.string(), lock.string()));
    const std::string refused_restore = fmt::format(
        "cannot restore '{}': a backup is writing it (it holds '{}' locked); restore once that backup has "
        "finished",
        backup.string(), lock.string());
    ASSERT_FALSE(restore->has_value());
    EXPECT_EQ(restore->error().message, refused_restore);
    EXPECT_TRUE(reader->packages.empty());
    ASSERT_FALSE(restore_into_stopped->has_value());
    EXPECT_EQ(restore_into_stopped->error().message, refused_restore);
    EXPECT_TRUE(fs::is_empty(empty));

    // Once it is done, both go ahead.
    ASSERT_TRUE(reader->restore_from(backup).has_value());
    ASSERT_TRUE(other->backup_to(backup).has_value());
}

// Under the usual umask, a backup and what a restore makes are as private as the data directory; a
// backup directory that an earlier run left open is narrowed.
TEST_F(RegistryBackup, BackupAndRestoreAreAsPrivateAsTheData) {
    const ScopedUmask usual(022);
    ASSERT_TRUE(service->backup_to(backup).has_value());
    EXPECT_EQ(open_entries(backup), (std::map<std::string, mode_t>{})) << "a new backup";
    EXPECT_TRUE(fs::exists(backup_blob(backup, release_digest)));

    fs::permissions(backup, fs::perms(0755));
    fs::permissions(backup / "cas" / "blobs", fs::perms(0755));
    ASSERT_TRUE(service->backup_to(backup).has_value());
    EXPECT_EQ(open_entries(backup), (std::map<std::string, mode_t>{})) << "a backup made again";

    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->restore_from(backup).has_value());
    EXPECT_EQ(open_entries(fresh->config.data_dir), (std::map<std::string, mode_t>{})) << "a restore";
    EXPECT_TRUE(fs::exists(fresh->blob_path(release_digest)));
}

TEST_F(RegistryBackup, EachNewFanOutDirectoryIsFlushedInItsStore) {
    const fs::path backup_store = backup / "cas" / "blobs";
    const auto new_directories = static_cast<std::ptrdiff_t>(
        std::set<std::string>{release_digest.substr(0, 2), variant_digest.substr(0, 2)}.size());
    {
        const FlushRecorder flushes;
        ASSERT_TRUE(service->backup_to(backup).has_value());
        EXPECT_EQ(std::ranges::count(flushes.directories(), backup_store), new_directories);
    }
    {
        // Everything is in place already: no copy, no flush of the store.
        const FlushRecorder flushes;
        ASSERT_TRUE(service->backup_to(backup).has_value());
        EXPECT_EQ(std::ranges::count(flushes.directories(), backup_store), 0);
    }
    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    const FlushRecorder flushes;
    ASSERT_TRUE(fresh->restore_from(backup).has_value());
    EXPECT_EQ(std::ranges::count(flushes.directories(), fresh->cas_blobs_dir), new_directories);
}

TEST_F(RegistryBackup, AFailedStoreFlushLeavesNoCopyForARetryToTrust) {
    const fs::path backup_store = backup / "cas" / "blobs";
    {
        const FlushRecorder failing({backup_store});
        ASSERT_FALSE(service->backup_to(backup).has_value());
        EXPECT_TRUE(fs::is_empty(backup_store));
    }
    ASSERT_TRUE(service->backup_to(backup).has_value());
    EXPECT_EQ(read_text(backup_blob(backup, release_digest)), "release archive");

    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    {
        const FlushRecorder failing({fresh->cas_blobs_dir});
        ASSERT_FALSE(fresh->restore_from(backup).has_value());
        EXPECT_TRUE(fs::is_empty(fresh->cas_blobs_dir));
    }
    ASSERT_TRUE(fresh->restore_from(backup).has_value());
    EXPECT_EQ(read_text(fresh->blob_path(release_digest)), "release archive");
}

TEST_F(RegistryBackup, FailedSaveCopiesNothing) {
    break_saves();
    const auto result = service->backup_to(backup);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fs::exists(backup / "metadata.v1.json"));
    EXPECT_FALSE(fs::exists(backup_blob(backup, release_digest)));
}

TEST_F(RegistryBackup, RestoreBringsBackTablesAndBlobs) {
    const std::string token = mint("admin", {"read", "publish"});
    ASSERT_TRUE(service->backup_to(backup).has_value());
    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    const Req upload = Req("PUT", "/api/v1/packages/demo/9.0.0").bearer(token);
    const Req owner_change("PUT", "/api/v1/packages/demo/owners/admin");
    // An answer from the head: the token is unknown, and the package missing.
    const auto head_status = [&](const Req& request) {
        const HeadVerdict verdict = fresh->head_verdict(request);
        return verdict.answer ? verdict.answer->status : 0;
    };
    EXPECT_EQ(head_status(upload), 401);
    EXPECT_EQ(head_status(owner_change), 404);
    {
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(fresh->restore_from(backup).has_value());
        EXPECT_EQ(log.messages("Registry"),
                  (std::vector<std::string>{
                      fmt::format("registry metadata '{}': 1 release (\"odd@2.0.0\"): member \"sha256\" is no SHA-256 "
                                  "digest (64 lowercase hex digits): answered as without its blob",
                                  (backup / "metadata.v1.json").string()),
                      fmt::format("RegistryService::restore_from: release lost@2.0.0 restored without its blob '{}': "
                                  "it is neither in the backup nor in the data directory",
                                  lost_digest),
                      "RegistryService::restore_from: release odd@2.0.0 restored without its blob: its digest "
                      "\"../../../outside\" is no SHA-256 digest, so it names none"}));
    }
    // The head check knows the restored tables before any upload reaches it.
    EXPECT_EQ(head_status(upload), 0);
    EXPECT_EQ(head_status(owner_change), 401);
    EXPECT_EQ(fresh->packages.size(), 4u);
    EXPECT_TRUE(fresh->users.contains("admin"));
    EXPECT_EQ(read_text(fresh->blob_path(release_digest)), "release archive");
    EXPECT_EQ(read_text(fresh->blob_path(variant_digest)), "variant artifact");
    // The backed-up document, with the restore's own entry added to the audit window.
    const std::string restored = read_text(fresh->metadata_path);
    const std::string backed_up = read_text(service->metadata_path);
    EXPECT_EQ(restored.substr(0, restored.find("\"audits\":")), backed_up.substr(0, backed_up.find("\"audits\":")));
    ASSERT_EQ(fresh->audits.size(), service->audits.size() + 1);
    EXPECT_EQ(fresh->audits.back().action, "registry.restore");
    struct stat status {};
    ASSERT_EQ(::stat(fresh->metadata_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The restored administrator logs in with the password of the backed-up registry.
    const HttpResponse login = fresh->handle_request(
        Req("POST", "/api/v1/auth/login").body(R"({"username":"admin","password":"admin-secret"})"));
    EXPECT_EQ(login.status, 200);
}

TEST_F(RegistryBackup, RestoreImportsOnlyFilesNamedByTheirDigest) {
    // A document naming a blob that is nowhere would refuse the restore (not a finished backup).
    service->packages.erase("lost");
    ASSERT_TRUE(service->save_locked().has_value());
    fs::create_directories(backup);
    fs::copy_file(service->metadata_path, backup / "metadata.v1.json");
    const std::string good = Zarn::Build::Util::sha256_hex(std::string_view("good"));
    const std::string deep = Zarn::Build::Util::sha256_hex(std::string_view("deep"));
    const std::string wrong_name = Zarn::Build::Util::sha256_hex(std::string_view("claimed"));
    const std::string linked = Zarn::Build::Util::sha256_hex(std::string_view("linked"));
    write_file(backup_blob(backup, good), "good");
    write_file(backup / "cas" / "blobs" / "zz" / "nested" / deep, "deep");  // placed by its digest, not its path
    write_file(backup_blob(backup, wrong_name), "not what the name says");
    write_file(dir.path() / "elsewhere", "linked");
    fs::create_directories(backup_blob(backup, linked).parent_path());
    fs::create_symlink(dir.path() / "elsewhere", backup_blob(backup, linked));
    write_file(backup / "cas" / "blobs" / "readme.txt", "notes");
    // A live blob that matches its name is left as it is.
    write_file(service->blob_path(good), "good");
    const std::uint64_t live_inode = inode_of(service->blob_path(good));

    ASSERT_TRUE(service->restore_from(backup).has_value());
    EXPECT_EQ(inode_of(service->blob_path(good)), live_inode);
    EXPECT_EQ(read_text(service->blob_path(deep)), "deep");
    EXPECT_FALSE(fs::exists(service->blob_path(wrong_name)));
    EXPECT_FALSE(fs::exists(service->blob_path(linked)));
    EXPECT_FALSE(fs::exists(service->cas_blobs_dir / "readme.txt"));
}

// A live blob that no longer matches its name is replaced by the backup's copy, checked as it is
// copied, and said; a live blob that matches is not touched. The replacement stays when the restore
// fails after it: the good copy is all that name can rightly hold. When the backup's copy is damaged
// too, both stay as they are, and that is said.
TEST_F(RegistryBackup, ARestoreReplacesADamagedLiveBlobByTheBackupsGoodCopy) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path live_release = service->blob_path(release_digest);
    const fs::path live_variant = service->blob_path(variant_digest);
    const std::uint64_t variant_inode = inode_of(live_variant);
    const std::string replaced =
        fmt::format("RegistryService::restore_from: '{}' did not match its name; replaced by the backup's copy '{}'",
                    live_release.string(), backup_blob(backup, release_digest).string());
    for (const bool save_fails : {true, false}) {
        SCOPED_TRACE(save_fails ? "a restore that fails" : "a restore that succeeds");
        damage(live_release, "release archivE");
        const std::string document_before = read_text(service->metadata_path);
        std::optional<seam::PlatformFaultGuard> rename_fails;
        if (save_fails) {
            rename_fails.emplace(seam::PlatformFaults{
                .replace_phase = [path = service->metadata_path](const fs::path& target,
                                                                 Zarn::FileSystem::ReplacePhase phase) {
                    return target == path && phase == Zarn::FileSystem::ReplacePhase::Rename ? std::optional<int>(EIO)
                                                                                             : std::nullopt;
                }});
        }
        const CapturedLog log(Level::Warning);
        EXPECT_EQ(service->restore_from(backup).has_value(), !save_fails);
        EXPECT_TRUE(said_once(log.messages("Registry"), replaced));
        EXPECT_EQ(read_text(live_release), "release archive");
        EXPECT_EQ(mode_of(live_release), 0444u);
        EXPECT_EQ(inode_of(live_variant), variant_inode);
        if (save_fails) {
            EXPECT_EQ(read_text(service->metadata_path), document_before);
        }
    }

    damage(live_variant, "variant artifacX");
    damage(backup_blob(backup, variant_digest), "variant artifacT");
    const CapturedLog log(Level::Warning);
    ASSERT_TRUE(service->restore_from(backup).has_value());
    EXPECT_TRUE(said_once(log.messages("Registry"),
                          fmt::format("RegistryService::restore_from: '{}' does not match its name, and the backup "
                                      "holds no good copy of it: it stays as it is",
                                      live_variant.string())));
    EXPECT_EQ(read_text(live_variant), "variant artifacX");
    EXPECT_EQ(read_text(backup_blob(backup, variant_digest)), "variant artifacT");
}

TEST_F(RegistryBackup, RefusedRestoreChangesNothing) {
    const fs::path source = dir.path() / "source";
    const std::string stray = Zarn::Build::Util::sha256_hex(std::string_view("stray"));
    write_file(backup_blob(source, stray), "stray");
    const std::string document_before = read_text(service->metadata_path);
    const std::size_t packages_before = service->packages.size();
    service->packages.erase("odd");  // an unsaved change must survive the refusal too

    const std::string no_document = "backup metadata missing: no file '" + (source / "metadata.v1.json").string() + "'";
    struct Case {
        std::string_view document;  // "-": no document at all
        std::string_view message;
    };
    const Case cases[] = {
        {"-", no_document},
        {R"({"schema_version":1,"users":[)", "corrupt registry metadata JSON"},
        {"[]", "invalid registry metadata"},
    };
    for (const Case& c : cases) {
        fs::remove(source / "metadata.v1.json");
        if (c.document != "-") write_file(source / "metadata.v1.json", c.document);
        const auto result = service->restore_from(source);
        ASSERT_FALSE(result.has_value()) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(read_text(service->metadata_path), document_before);
        EXPECT_EQ(service->packages.size(), packages_before - 1);
        EXPECT_FALSE(fs::exists(service->blob_path(stray)));
    }
    // A directory in place of the document is no document, and is named as what it is.
    fs::remove(source / "metadata.v1.json");
    fs::create_directory(source / "metadata.v1.json");
    EXPECT_EQ(service->restore_from(source).error().message,
              fmt::format("cannot restore '{}': '{}' is a directory, not a regular file", source.string(),
                          (source / "metadata.v1.json").string()));
    // A backup directory that is not there is named as such, not as one without a document.
    const fs::path mistyped = dir.path() / "sourse";
    EXPECT_EQ(service->restore_from(mistyped).error().message,
              "backup metadata missing: no directory '" + mistyped.string() + "'");
    EXPECT_FALSE(fs::exists(mistyped));
}

// A backup whose users have no active administrator would leave a registry that nobody can
// administer: refused, whatever else it holds.
TEST_F(RegistryBackup, ABackupWithoutAnActiveAdministratorIsRefused) {
    auto other = open_fresh("other");  // opened without a password: no users at all
    ASSERT_TRUE(other);
    const std::string document_before = read_text(service->metadata_path);
    const struct {
        std::string_view users;
        std::vector<std::pair<std::string, Role>> made;
        bool switched_off;
    } cases[] = {
        {"none", {}, false},
        {"a reader and a publisher", {{"rae", Role::Reader}, {"pat", Role::Publisher}}, false},
        {"an administrator switched off", {{"root", Role::Admin}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users);
        for (const auto& [name, role] : c.made) ASSERT_TRUE(other->create_user(name, "password1", role).has_value());
        if (c.switched_off) {
            std::lock_guard hold(other->mutex);
            for (const auto& [name, role] : c.made) other->users.at(name).active = false;
            ASSERT_TRUE(other->save_locked().has_value());
        }
        const fs::path source = dir.path() / "headless";
        ASSERT_TRUE(other->backup_to(source).has_value());
        const auto refused = service->restore_from(source);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, 1);
        EXPECT_EQ(refused.error().message,
                  fmt::format("cannot restore '{}': its users have no active administrator, and the registry must "
                              "keep at least one (the first administrator is only made when a data directory is "
                              "created)",
                              (source / "metadata.v1.json").string()));
        EXPECT_EQ(read_text(service->metadata_path), document_before);
        EXPECT_TRUE(service->users.contains("admin"));
    }
}

// A backup whose only administrator's "active" was damaged would restore a registry that nobody can
// administer once the flag is taken as switched off: refused, naming the member, and the live
// registry, or a stopped one's new data directory, stays as it was.
TEST_F(RegistryBackup, ABackupWhoseOnlyAdministratorIsDamagedIsRefused) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path document = backup / "metadata.v1.json";
    std::string text = read_text(document);
    const std::string active = R"("active":true)";
    ASSERT_EQ(text.find(active), text.rfind(active)) << "one user";
    text.replace(text.find(active), active.size(), R"("active":"true")");
    write_file(document, text);
    const std::string message =
        R"(registry metadata: user "admin": member "active" is not a boolean: taken as switched off; no active )"
        "administrator would be left";
    const std::string document_before = read_text(service->metadata_path);
    const auto refused = service->restore_from(backup);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, message);
    EXPECT_EQ(read_text(service->metadata_path), document_before);
    EXPECT_TRUE(service->users.at("admin").active);

    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    RegistryConfig config;
    config.data_dir = empty;
    const auto into_stopped = RegistryService::restore(std::move(config), backup);
    ASSERT_FALSE(into_stopped.has_value());
    EXPECT_EQ(into_stopped.error().message, message);
    EXPECT_TRUE(fs::is_empty(empty));
    EXPECT_EQ(read_text(document), text) << "the backup is left as it is";
}

// RegistryService::restore checks the backup before it opens the data directory, and takes back what
// opening made when the restore fails after: a new data directory stays empty, or is not made at all.
TEST_F(RegistryBackup, ARestoreIntoAStoppedDirectoryThatFailsLeavesItAsItWas) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path empty = dir.path() / "empty";
    const fs::path missing = dir.path() / "missing";
    fs::create_directory(empty);
    const auto restore_into = [](const fs::path& data_dir, const fs::path& source) {
        RegistryConfig config;
        config.data_dir = data_dir;
        return RegistryService::restore(std::move(config), source);
    };
    for (const fs::path& target : {empty, missing}) {
        SCOPED_TRACE(target.filename());
        const auto refused = restore_into(target, dir.path() / "no-backup");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  fmt::format("backup metadata missing: no directory '{}'", (dir.path() / "no-backup").string()));
        {
            // The store directory that the first blob is placed in cannot be flushed.
            const FlushRecorder failing({target / "cas" / "blobs"});
            const auto failed = restore_into(target, backup);
            ASSERT_FALSE(failed.has_value());
            EXPECT_NE(failed.error().message.find((target / "cas" / "blobs").string()), std::string::npos)
                << failed.error().message;
        }
        if (target == empty) {
            EXPECT_TRUE(fs::is_empty(empty));
        } else {
            EXPECT_FALSE(fs::exists(missing));
        }
    }
    const auto restored = restore_into(empty, backup);
    ASSERT_TRUE(restored.has_value()) << Zarn::Result::format_chain(restored.error());
    EXPECT_EQ(restored->save.outcome, RegistryService::SaveOutcome::Saved);
    EXPECT_TRUE(restored->service->users.contains("admin"));
    EXPECT_EQ(read_text(restored->service->blob_path(release_digest)), "release archive");
}

// RegistryService::restore writes no document of its own into a new data directory: the restored one,
// saved last, is its first. Killed while it copies the first blob, it leaves no document, so a start
// there makes a new registry with the bootstrap administrator, and the restore can be run again.
TEST_F(RegistryBackup, ARestoreKilledMidwayLeavesANewDataDirectoryWithoutADocument) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path target = dir.path() / "new";
    const ForkedOutcome killed = run_forked([&] {
        const seam::PlatformFaultGuard kill_at_first_copy({.copy_sync = [](seam::CopySync) -> std::optional<int> {
            ::raise(SIGKILL);
            return std::nullopt;
        }});
        RegistryConfig config;
        config.data_dir = target;
        // Killed before it returns; a restore that returns fails the check below.
        (void)RegistryService::restore(std::move(config), backup);
        return 0;
    });
    ASSERT_EQ(killed.exit_code, -1) << "the restore was not killed: " << killed.diagnostics;
    ASSERT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(target / "metadata.v1.json"));

    RegistryConfig config;
    config.data_dir = target;
    config.admin_password = "bootstrap-secret";
    {
        auto started = RegistryService::open(config);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        EXPECT_TRUE((*started)->users.contains("admin"));
    }
    fs::remove_all(target);
    config.admin_password.clear();
    const auto restored = RegistryService::restore(config, backup);
    ASSERT_TRUE(restored.has_value()) << Zarn::Result::format_chain(restored.error());
    EXPECT_TRUE(restored->service->users.contains("admin"));
}

TEST_F(RegistryBackup, RestoreWhoseSaveFailsKeepsTheLiveTables) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    service->packages.clear();
    const std::string document_before = read_text(service->metadata_path);
    break_saves();
    ASSERT_FALSE(service->restore_from(backup).has_value());
    EXPECT_TRUE(service->packages.empty());
    EXPECT_EQ(read_text(service->metadata_path), document_before);
}

// A restore whose document is never renamed into place leaves no blob of the backup in the live store:
// no document names one. Blobs that the live store had already stay.
TEST_F(RegistryBackup, AFailedRestoreTakesItsBlobsOutAgain) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    auto fresh = open_fresh("fresh");
    ASSERT_TRUE(fresh);
    const std::string kept = Zarn::Build::Util::sha256_hex(std::string_view("variant artifact"));
    write_file(fresh->blob_path(kept), "variant artifact");
    {
        const seam::PlatformFaultGuard rename_fails(
            {.replace_phase = [path = fresh->metadata_path](const fs::path& target,
                                                            Zarn::FileSystem::ReplacePhase phase) {
                return target == path && phase == Zarn::FileSystem::ReplacePhase::Rename ? std::optional<int>(EIO)
                                                                                         : std::nullopt;
            }});
        ASSERT_FALSE(fresh->restore_from(backup).has_value());
    }
    EXPECT_FALSE(fs::exists(fresh->blob_path(release_digest)));
    EXPECT_EQ(read_text(fresh->blob_path(kept)), "variant artifact");
    EXPECT_TRUE(fresh->packages.empty());
}

// A document renamed into place is what the next start loads, however its directory's flush went: the
// restore stays in force and says that it is unconfirmed, and memory, document and trail agree.
TEST_F(RegistryBackup, RestoreWhoseDirectoryFlushFailsIsInForceUnconfirmed) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    service->packages.clear();
    const seam::PlatformFaultGuard unflushed(
        {.replace_phase = [path = service->metadata_path](const fs::path& target,
                                                          Zarn::FileSystem::ReplacePhase phase) {
            return target == path && phase == Zarn::FileSystem::ReplacePhase::SyncParent ? std::optional<int>(EIO)
                                                                                         : std::nullopt;
        }});
    const auto restored = service->restore_from(backup);
    ASSERT_TRUE(restored.has_value()) << Zarn::Result::format_chain(restored.error());
    EXPECT_EQ(restored->outcome, RegistryService::SaveOutcome::Unconfirmed);
    ASSERT_TRUE(restored->error.has_value());
    EXPECT_EQ(restored->error->code, static_cast<std::int32_t>(Zarn::System::SystemErrorCode::DurabilityUnknown));
    EXPECT_FALSE(service->packages.empty());
    const AuditEntry entry = service->audits.back();
    EXPECT_EQ(entry.action, "registry.restore");
    EXPECT_EQ(entry.outcome, "in_force_unconfirmed");
    {
        std::lock_guard hold(service->mutex);
        ASSERT_TRUE(service->load_locked().has_value());
    }
    EXPECT_EQ(service->audits.back(), entry) << "the document in place";
    const std::string trail = read_text(service->audit_trail.path());
    EXPECT_EQ(std::ranges::count(trail, '\n'), 1) << trail;  // only the restated entry, never "ok"
    EXPECT_NE(trail.find(R"("outcome":"in_force_unconfirmed")"), std::string::npos) << trail;
}

// When the save restating it fails too, the restore is still in force and unconfirmed (what the
// program's exit status says), and its entry keeps, in memory, document and trail, the number and the
// outcome of the document in place.
TEST_F(RegistryBackup, AnUnconfirmedRestoreWhoseRestatementFailsKeepsItsRecordsAgreeing) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    service->packages.clear();
    int saves = 0;
    const seam::PlatformFaultGuard faults(
        {.replace_phase = [&, path = service->metadata_path](const fs::path& target,
                                                             Zarn::FileSystem::ReplacePhase phase) {
            if (target != path) return std::optional<int>();
            if (phase == Zarn::FileSystem::ReplacePhase::Prepare) ++saves;
            const auto failing =
                saves == 1 ? Zarn::FileSystem::ReplacePhase::SyncParent : Zarn::FileSystem::ReplacePhase::WriteTemp;
            return phase == failing ? std::optional<int>(EIO) : std::nullopt;
        }});
    const auto restored = service->restore_from(backup);
    ASSERT_TRUE(restored.has_value()) << Zarn::Result::format_chain(restored.error());
    EXPECT_EQ(restored->outcome, RegistryService::SaveOutcome::Unconfirmed);
    EXPECT_EQ(saves, 2);
    const AuditEntry entry = service->audits.back();
    EXPECT_EQ(entry.action, "registry.restore");
    {
        std::lock_guard hold(service->mutex);
        ASSERT_TRUE(service->load_locked().has_value());
    }
    EXPECT_FALSE(service->packages.empty());
    EXPECT_EQ(service->audits.back(), entry) << "the document in place";
    const std::string trail = read_text(service->audit_trail.path());
    EXPECT_NE(trail.find(fmt::format(R"("outcome":"{}","detail")", entry.outcome)), std::string::npos) << trail;
    EXPECT_NE(trail.find(fmt::format(R"("sequence":{}}})", entry.sequence)), std::string::npos) << trail;
}

TEST_F(RegistryBackup, RestoreKeepsSessionsAndTheInMemoryTables) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const Session session = login("admin", kAdminPassword);
    const std::string_view queued_key = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    ASSERT_EQ(service->action_queue.enqueue({&queued_key, 1}), 1u);
    service->worker_sequence = 7;
    ASSERT_TRUE(service->restore_from(backup).has_value());
    EXPECT_EQ(service->sessions.size(), 1u);
    EXPECT_EQ(service->action_queue.size(), 1u);
    EXPECT_EQ(service->worker_sequence, 7u);
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").session(session)).status, 200);
}

// Whatever stands at a name that a backup or a restore reads or writes, and is not a good regular file,
// is damage. Each case runs in a forked child that SIGALRM ends, so that a wait (a FIFO opened so as to
// wait) fails the case rather than hanging the suite; each ends either whole, the damage said, or
// refused, the damage named. After a restore from a backup that held a good copy, the release's blob is
// good in the data directory.
TEST_F(RegistryBackup, WhatIsNoGoodRegularFileIsDamageAndNothingWaits) {
    const fs::path base = dir.path() / "base";
    ASSERT_TRUE(service->backup_to(base).has_value());
    const std::string good_bytes = "release archive";
    const std::string release_named = "RegistryService::restore_from: release demo@1.0.0 restored without";
    const auto restore_into = [](const fs::path& data_dir, const fs::path& source) {
        RegistryConfig config;
        config.data_dir = data_dir;
        return RegistryService::restore(std::move(config), source);
    };
    // Whether `refused` failed with a message that names `path` as no regular file.
    const auto refused_naming = [](const auto& refused, const fs::path& path) {
        return !refused.has_value() &&
               refused.error().message.find(fmt::format("'{}' is ", path.string())) != std::string::npos &&
               refused.error().message.find("not a regular file") != std::string::npos;
    };
    // A data directory restored into `scratch`/data from the base backup, with `odd` at the release's blob.
    const auto restored_with_odd_blob = [&](Odd odd, const fs::path& scratch) {
        auto live = restore_into(scratch / "data", base);
        if (live.has_value()) put_odd(live->service->blob_path(release_digest), odd, scratch);
        return live;
    };
    // A place in a backup is damaged in a backup taken into `scratch`/backup just before the row runs.
    const fs::path kept_blob = backup_blob({}, release_digest);
    struct Place {
        std::string_view name;
        fs::path in_backup;  // empty: the row damages the data directory itself
        std::function<int(Odd, const fs::path&)> run;
    };
    const Place places[] = {
        {"a data directory's blob at a restore",
         {},
         [&](Odd odd, const fs::path& scratch) {
             const auto live = restored_with_odd_blob(odd, scratch);
             FORKED_CHECK(live.has_value());
             const fs::path blob = live->service->blob_path(release_digest);
             const CapturedLog log(Level::Warning);
             CASE_CHECK(live->service->restore_from(base).has_value(), log);
             CASE_CHECK(said_with(log, fmt::format("'{}' {}", blob.string(),
                                                   is_regular(odd) ? "did not match its name" : "was a")),
                        log);
             CASE_CHECK(holds_bytes(blob, good_bytes), log);
             return 0;
         }},
        {"a data directory's blob at a backup",
         {},
         [&](Odd odd, const fs::path& scratch) {
             const auto live = restored_with_odd_blob(odd, scratch);
             FORKED_CHECK(live.has_value());
             const fs::path blob = live->service->blob_path(release_digest);
             const CapturedLog log(Level::Warning);
             CASE_CHECK(live->service->backup_to(scratch / "backup").has_value(), log);
             CASE_CHECK(said_with(log, fmt::format("release demo@1.0.0 not backed up: its blob '{}' in the data "
                                                   "directory",
                                                   blob.string())),
                        log);
             CASE_CHECK(!fs::exists(fs::symlink_status(backup_blob(scratch / "backup", release_digest))), log);
             CASE_CHECK(restore_into(scratch / "again", scratch / "backup").has_value(), log);
             CASE_CHECK(said_with(log, release_named), log);
             return 0;
         }},
        {"a backup's copy at a backup taken again", kept_blob,
         [&](Odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const fs::path kept = backup / kept_blob;
             const CapturedLog log(Level::Warning);
             CASE_CHECK(service->backup_to(backup).has_value(), log);
             CASE_CHECK(said_with(log, fmt::format("the backup's copy of its blob '{}'", kept.string())), log);
             CASE_CHECK(holds_bytes(kept, good_bytes), log);
             CASE_CHECK(restore_into(scratch / "data", backup).has_value(), log);
             CASE_CHECK(holds_bytes(backup_blob(scratch / "data", release_digest), good_bytes), log);
             return 0;
         }},
        {"a backup's copy at a restore", kept_blob,
         [&](Odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const fs::path copy = backup / kept_blob;
             const CapturedLog log(Level::Warning);
             CASE_CHECK(restore_into(scratch / "data", backup).has_value(), log);
             CASE_CHECK(said_with(log, fmt::format("skipping '{}'", copy.string())), log);
             CASE_CHECK(said_with(log, release_named), log);
             CASE_CHECK(!fs::exists(fs::symlink_status(backup_blob(scratch / "data", release_digest))), log);
             return 0;
         }},
        {"backup.lock at a restore", "backup.lock",
         [&](Odd odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const CapturedLog log(Level::Warning);
             const auto restored = restore_into(scratch / "data", backup);
             if (is_regular(odd)) {
                 CASE_CHECK(restored.has_value(), log);
                 CASE_CHECK(holds_bytes(backup_blob(scratch / "data", release_digest), good_bytes), log);
             } else {
                 CASE_CHECK(refused_naming(restored, backup / "backup.lock"), log);
                 CASE_CHECK(!fs::exists(scratch / "data"), log);
             }
             return 0;
         }},
        {"backup.lock at a backup taken again", "backup.lock",
         [&](Odd odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const CapturedLog log(Level::Warning);
             const auto again = service->backup_to(backup);
             if (is_regular(odd)) {
                 CASE_CHECK(again.has_value(), log);
             } else {
                 CASE_CHECK(refused_naming(again, backup / "backup.lock"), log);
             }
             return 0;
         }},
        {"backup-finished at a restore", "backup-finished",
         [&](Odd odd, const fs::path& scratch) {
             // The backup lacks the lost release's blob: only its record vouches for it.
             const fs::path backup = scratch / "backup";
             const CapturedLog log(Level::Warning);
             const auto restored = restore_into(scratch / "data", backup);
             CASE_CHECK(!restored.has_value() &&
                            restored.error().message.find("it is not a finished backup") != std::string::npos,
                        log);
             if (!is_regular(odd)) {
                 CASE_CHECK(said_with(log, fmt::format("'{}' is ", (backup / "backup-finished").string())), log);
             }
             return 0;
         }},
        {"the backup's document at a restore", "metadata.v1.json",
         [&](Odd odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const CapturedLog log(Level::Warning);
             const auto restored = restore_into(scratch / "data", backup);
             CASE_CHECK(!restored.has_value(), log);
             if (!is_regular(odd)) CASE_CHECK(refused_naming(restored, backup / "metadata.v1.json"), log);
             return 0;
         }},
        {"the backup's document at a backup taken again", "metadata.v1.json",
         [&](Odd odd, const fs::path& scratch) {
             const fs::path backup = scratch / "backup";
             const fs::path document = backup / "metadata.v1.json";
             const CapturedLog log(Level::Warning);
             const auto again = service->backup_to(backup);
             if (odd == Odd::Directory) {
                 CASE_CHECK(!again.has_value() &&
                                again.error().message == fmt::format("RegistryService::backup_to: '{}' is a directory, "
                                                                     "where the backup writes a file of its own; move "
                                                                     "it away and back up again",
                                                                     document.string()),
                            log);
             } else {
                 CASE_CHECK(again.has_value(), log);
                 CASE_CHECK(holds_bytes(document, read_text(service->metadata_path)), log);
             }
             return 0;
         }},
    };
    int index = 0;
    for (const Place& place : places) {
        for (const Odd odd : kOdds) {
            const fs::path scratch = dir.path() / fmt::format("case-{}", index++);
            fs::create_directories(scratch);
            const ForkedOutcome outcome = run_forked([&] {
                ::alarm(20);
                if (!place.in_backup.empty()) {
                    FORKED_CHECK(service->backup_to(scratch / "backup").has_value());
                    put_odd(scratch / "backup" / place.in_backup, odd, scratch);
                }
                return place.run(odd, scratch);
            });
            EXPECT_EQ(outcome.exit_code, 0)
                << place.name << ", " << name_of(odd) << (outcome.exit_code == -1 ? ": did not finish\n" : ":\n")
                << outcome.diagnostics;
        }
    }
}

// After a restore, every release and variant whose blob is not good in the data directory is named.
// Here the data directory's copy was damaged, or made a link, before a backup, which left it out (and
// said so): a restore over that data directory cannot mend it, and names both releases that share it.
TEST_F(RegistryBackup, ARestoreNamesEveryReleaseWhoseBlobItCannotMend) {
    const fs::path blob = service->blob_path(release_digest);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a good copy" : "other bytes");
        fs::remove(blob);
        if (linked) {
            write_file(dir.path() / "good-copy", "release archive");
            fs::create_symlink(dir.path() / "good-copy", blob);
        } else {
            write_file(blob, "release archivE");
        }
        const fs::path source = dir.path() / (linked ? "linked" : "damaged");
        ASSERT_TRUE(service->backup_to(source).has_value());
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->restore_from(source).has_value());
        const std::vector<std::string> said = log.messages("Registry");
        for (const std::string_view release : {"demo@1.0.0", "twin@1.0.0"}) {
            EXPECT_TRUE(said_once(
                said, fmt::format("RegistryService::restore_from: release {} restored without a good "
                                  "blob '{}': the backup holds no good copy, and '{}' in the data "
                                  "directory {}",
                                  release, release_digest, blob.string(),
                                  linked ? "is a symbolic link, not a regular file" : "does not match its name")));
        }
        EXPECT_FALSE(said_with(log, variant_digest)) << "a good blob is named";
    }
}

// A backup directory and the data directory are kept apart, by the real directories whatever a path
// spells: a backup into the data directory, into a directory inside it (there or not yet), or into one
// that holds it is refused before anything is made or written; and so is a restore from the data
// directory, from inside it, or into a data directory inside the backup directory.
TEST_F(RegistryBackup, BackupAndRestoreKeepTheBackupApartFromTheDataDirectory) {
    const fs::path data = service->config.data_dir;
    fs::create_symlink(data, dir.path() / "data-link");
    const std::string document_before = read_text(service->metadata_path);
    const std::string itself = fmt::format("it is the data directory '{}' itself", data.string());
    const std::string inside = fmt::format("it lies inside the data directory '{}'", data.string());
    const std::string holds = fmt::format("it holds the data directory '{}'", data.string());
    const struct {
        fs::path destination;
        std::string why;
    } backups[] = {
        {data, itself},         {dir.path() / "data-link", itself}, {data / "cas" / "..", itself},
        {data / "cas", inside}, {data / "new" / "deeper", inside},  {dir.path() / "data-link" / "new", inside},
        {dir.path(), holds},
    };
    for (const auto& c : backups) {
        SCOPED_TRACE(c.destination);
        const auto refused = service->backup_to(c.destination);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message.rfind(fmt::format("RegistryService::backup_to: cannot back up into '{}': {}",
                                                            c.destination.string(), c.why),
                                                0),
                  0u)
            << refused.error().message;
    }
    EXPECT_FALSE(fs::exists(data / "new"));
    EXPECT_FALSE(fs::exists(data / "backup.lock"));
    EXPECT_FALSE(fs::exists(dir.path() / "backup.lock"));

    ASSERT_TRUE(service->backup_to(backup).has_value());
    fs::copy(backup, data / "kept-backup", fs::copy_options::recursive);
    const struct {
        fs::path source;
        std::string why;
    } restores[] = {
        {data, itself},
        {dir.path() / "data-link", itself},
        {data / "kept-backup",
         fmt::format("it lies inside the data directory '{}', which the restore writes", data.string())},
        {dir.path(), holds},
    };
    for (const auto& c : restores) {
        SCOPED_TRACE(c.source);
        const auto refused = service->restore_from(c.source);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message.rfind(fmt::format("cannot restore '{}': {}", c.source.string(), c.why), 0),
                  0u)
            << refused.error().message;
    }
    EXPECT_EQ(read_text(service->metadata_path), document_before);

    // Into a stopped registry's data directory inside the backup directory, there or not yet: refused
    // before it is opened, so nothing is made.
    for (const fs::path& target : {backup / "data", backup / "cas"}) {
        SCOPED_TRACE(target);
        RegistryConfig config;
        config.data_dir = target;
        const auto refused = RegistryService::restore(std::move(config), backup);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  fmt::format("cannot restore '{}': it holds the data directory '{}', so the restore would write "
                              "into what it reads; restore from a backup directory apart from it",
                              backup.string(), target.string()));
    }
    EXPECT_FALSE(fs::exists(backup / "data"));
    EXPECT_FALSE(fs::exists(backup / "cas" / "metadata.v1.json"));
}

// A backup keeps its store in real directories inside it: a shard that is a link (which would take
// the copies out of the backup) or no directory is removed, said, and made anew, and a "cas" that is a
// link refuses the backup, writing nothing through it.
TEST_F(RegistryBackup, ABackupKeepsItsStoreInRealDirectories) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path release_shard = backup_blob(backup, release_digest).parent_path();
    const fs::path variant_shard = backup_blob(backup, variant_digest).parent_path();
    fs::remove_all(release_shard);
    fs::create_symlink(elsewhere, release_shard);
    fs::remove_all(variant_shard);
    write_file(variant_shard, "a file");
    {
        const CapturedLog log(Level::Warning);
        ASSERT_TRUE(service->backup_to(backup).has_value());
        const std::vector<std::string> said = log.messages("Registry");
        EXPECT_TRUE(said_once(said, fmt::format("RegistryService::backup_to: removed '{}': it was a symbolic link, "
                                                "not a directory, where the backup keeps blobs",
                                                release_shard.string())));
        EXPECT_TRUE(said_once(said, fmt::format("RegistryService::backup_to: removed '{}': it was a regular file, "
                                                "not a directory, where the backup keeps blobs",
                                                variant_shard.string())));
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(release_shard)));
    EXPECT_TRUE(holds_bytes(backup_blob(backup, release_digest), "release archive"));
    EXPECT_TRUE(holds_bytes(backup_blob(backup, variant_digest), "variant artifact"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    const fs::path linked = dir.path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(elsewhere, linked / "cas");
    const auto refused = service->backup_to(linked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error().message,
        fmt::format("RegistryService::backup_to: '{}' is a symbolic link, not a directory, where the backup keeps "
                    "its store; move it away and back up again",
                    (linked / "cas").string()));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A restore into a stopped registry's data directory opens it as a start does, and reads the end of its
// audit trail: a trail that is a FIFO refuses the restore at once, naming it as the cause, rather than
// wait on it.
TEST_F(RegistryBackup, ARestoreIntoADataDirectoryWhoseTrailIsAFifoIsRefusedAtOnce) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    const fs::path target = dir.path() / "stopped";
    fs::create_directories(target);
    ASSERT_EQ(::mkfifo((target / "audit.jsonl").c_str(), 0600), 0);
    const ForkedOutcome outcome = run_forked([&] {
        ::alarm(20);
        RegistryConfig config;
        config.data_dir = target;
        const auto refused = RegistryService::restore(std::move(config), backup);
        FORKED_CHECK(!refused.has_value());
        const std::string chain = Zarn::Result::format_chain(refused.error());
        const std::string cause = fmt::format("audit trail: cannot read '{}'", (target / "audit.jsonl").string());
        if (chain.find(cause) == std::string::npos) return forked_failure(__LINE__, chain);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << (outcome.exit_code == -1 ? "did not finish\n" : "") << outcome.diagnostics;
}

// The document of a data directory that is no regular file is read by no start, so by no backup (which
// opens the data directory as a start does) and no restore into it either: a FIFO or a directory in its
// place refuses each at once, naming it, rather than wait on it or read it.
TEST_F(RegistryBackup, ADataDirectoryWhoseDocumentIsNoRegularFileRefusesAStartAndARestoreAtOnce) {
    ASSERT_TRUE(service->backup_to(backup).has_value());
    for (const Odd odd : {Odd::Fifo, Odd::Directory}) {
        SCOPED_TRACE(name_of(odd));
        const fs::path target = dir.path() / fmt::format("stopped-{}", static_cast<int>(odd));
        RegistryConfig made;
        made.data_dir = target;
        ASSERT_TRUE(RegistryService::restore(std::move(made), backup).has_value());
        const fs::path document = target / "metadata.v1.json";
        put_odd(document, odd, dir.path());
        const std::string named = fmt::format("'{}' is not a regular file", document.string());
        const ForkedOutcome outcome = run_forked([&] {
            ::alarm(20);
            RegistryConfig config;
            config.data_dir = target;
            const auto opened = RegistryService::open(config);
            FORKED_CHECK(!opened.has_value());
            const std::string opening = Zarn::Result::format_chain(opened.error());
            if (opening.find(named) == std::string::npos) return forked_failure(__LINE__, opening);
            const auto restored = RegistryService::restore(std::move(config), backup);
            FORKED_CHECK(!restored.has_value());
            const std::string restoring = Zarn::Result::format_chain(restored.error());
            if (restoring.find(named) == std::string::npos) return forked_failure(__LINE__, restoring);
            return 0;
        });
        EXPECT_EQ(outcome.exit_code, 0) << (outcome.exit_code == -1 ? "did not finish\n" : "") << outcome.diagnostics;
        EXPECT_EQ(fs::symlink_status(document).type(),
                  odd == Odd::Fifo ? fs::file_type::fifo : fs::file_type::directory);
    }
}

}  // namespace
