// Backup and restore: the metadata document and the release and variant blobs, copied to a backup
// directory of the data directory's shape and back. A backup also copies the audit trail files; a
// restore keeps the live trail's lines and adds one entry for itself: the trail records what this
// registry did, which a restore does not undo, and the backup's history stays in the backup's trail.
//
// A backup is whole or is not taken for one: it puts every blob in place (durably) before its document,
// so that a document in a backup directory never names a blob that the backup lost on the way, and then
// records the finished document by its digest. Every blob is hashed as it is copied, either way, and
// only a copy that holds its digest is placed. A restore takes a backup whose document names blobs that
// neither it nor the data directory holds only when that record vouches for the document: those blobs
// were missing or damaged in the data directory at the backup, which said so. Any other such backup, a
// run cut short by an older version (which copied the document first) among them, is refused. A backup
// holds its directory locked, so that no other backup sweeps its copies in flight and no restore reads
// it half written.
//
// Whatever stands at a name that a backup or a restore reads or writes and is not a good regular file
// (a symbolic link, a directory, a FIFO, a file whose bytes are not its blob's) is damage: said, and
// replaced where a good copy exists, or left out. No link is followed and nothing is opened so as to
// wait (a FIFO, a device): each such name is opened with O_NOFOLLOW | O_NONBLOCK and taken only when
// the open file is a regular one. A backup directory and the data directory are kept apart: neither is
// the other nor lies inside it, as the real directories say (their parents walked up), whatever the
// paths spell.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Registry/JsonBody.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/FanOutStore.hpp"
#include "Registry/LeftoverSweep.hpp"
#include "Registry/LockedChange.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

namespace fs = std::filesystem;
using Platform::FileKind;

constexpr std::uint32_t kBlobMode = 0444;
// A backup holds what the data directory holds, private packages' archives and password digests among
// it: its directories are its owner's only, like the data directory's.
constexpr mode_t kBackupDirectoryMode = 0700;
constexpr std::string_view kDocumentName = "metadata.v1.json";
// Written last by a finished backup: the SHA-256 of the document it finished with, and a line feed.
constexpr std::string_view kFinishedName = "backup-finished";
constexpr std::uint32_t kFinishedMode = 0600;
// Held by a backup and a restore of the directory for their whole run (see lock_for_backup).
constexpr std::string_view kLockName = "backup.lock";
constexpr mode_t kLockMode = 0600;
// A recorded digest that is none is shown cut to this many bytes.
constexpr std::size_t kShownDigestBytes = 128;

fs::path store_of(const fs::path& root) { return root / "cas" / "blobs"; }

Result::Result<bool> exists_without_following(const fs::path& path) {
    const auto status = ZARN_TRY(Platform::stat_lstat(path));
    return status.exists;
}

// What stands at a blob's name: its kind (a final link not followed) and, for a regular file, whether
// its bytes hash to the digest that names it.
struct FoundBlob {
    FileKind kind = FileKind::Missing;
    bool holds_digest = false;

    [[nodiscard]] bool missing() const noexcept { return kind == FileKind::Missing; }
    [[nodiscard]] bool good() const noexcept { return kind == FileKind::Regular && holds_digest; }
};

// Reads the blob at `path` once, never through a link nor waiting on a FIFO; a file that cannot be
// opened or read does not hold its digest.
FoundBlob find_blob(const fs::path& path, std::string_view digest) {
    const auto opened = Platform::open_regular_file(path, O_RDONLY);
    if (!opened) return FoundBlob{.kind = FileKind::Regular, .holds_digest = false};
    if (opened->kind != FileKind::Regular) return FoundBlob{.kind = opened->kind, .holds_digest = false};
    const auto holds = Platform::file_holds_sha256(opened->fd.get(), path, digest);
    return FoundBlob{.kind = FileKind::Regular, .holds_digest = holds && *holds};
}

// What is wrong with a blob that is not good, as it stands or once it was replaced.
std::string damage_of(const FoundBlob& found, bool replaced) {
    if (found.kind == FileKind::Regular) return replaced ? "did not match its name" : "does not match its name";
    return fmt::format("{} {}, not a regular file", replaced ? "was" : "is", Platform::describe_kind(found.kind));
}

Result::Error backup_directory_error(std::string_view what, const fs::path& directory, int error_number) {
    return System::errno_error(fmt::format("RegistryService::backup_to: cannot {} '{}'", what, directory.native()),
                               error_number);
}

// Makes `directory` mode 0700 whatever the umask, or narrows the one there to that: a backup made
// before may have left it open to every local user. Its missing parents get the default modes, as a
// data directory's do. A link there is followed only when `follow_link`: the backup directory may be
// named through one, but its store lies in it, in real directories.
Result::Result<void> make_private_directory(const fs::path& directory, bool follow_link) {
    if (std::error_code error; directory.has_parent_path()) {
        fs::create_directories(directory.parent_path(), error);
        if (error) return Result::failure(backup_directory_error("create", directory.parent_path(), error.value()));
    }
    if (::mkdir(directory.c_str(), kBackupDirectoryMode) != 0 && errno != EEXIST) {
        return Result::failure(backup_directory_error("create", directory, errno));
    }
    struct stat status {};
    if ((follow_link ? ::stat(directory.c_str(), &status) : ::lstat(directory.c_str(), &status)) != 0)
        return Result::failure(backup_directory_error("inspect", directory, errno));
    if (S_ISLNK(status.st_mode)) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("RegistryService::backup_to: '{}' is a symbolic link, not a directory, where the backup keeps "
                        "its store; move it away and back up again",
                        directory.native())));
    }
    if (!S_ISDIR(status.st_mode)) return Result::failure(backup_directory_error("create", directory, ENOTDIR));
    if ((status.st_mode & 07777) != kBackupDirectoryMode && ::chmod(directory.c_str(), kBackupDirectoryMode) != 0) {
        return Result::failure(backup_directory_error("restrict", directory, errno));
    }
    return {};
}

// The backup's directory and its store, private (see make_private_directory).
Result::Result<void> make_backup_directories(const fs::path& destination) {
    ZARN_TRY(make_private_directory(destination, true));
    for (const fs::path& directory : {destination / "cas", store_of(destination)}) {
        ZARN_TRY(make_private_directory(directory, false));
    }
    return {};
}

// Copies the blob named `digest` durably into the fan-out directory of `destination` in its store,
// hashing it on the way: whether it held its digest. One that does not is not placed: what stood at
// `destination` stays, and nothing new is left in the store.
Result::Result<bool> copy_blob(const fs::path& source, const fs::path& destination, std::string_view digest) {
    bool placed = false;
    ZARN_TRY(Detail::place_in_fanout(destination, [&]() -> Result::Result<void> {
        placed = ZARN_TRY(Platform::copy_isolated_if_sha256(source, destination, digest, kBlobMode, true));
        return {};
    }));
    return placed;
}

// Removes the directory that stands at `path` (all it holds, never following a link): a copy cannot be
// renamed over it.
Result::Result<void> remove_directory_at_blob_name(const fs::path& path) {
    const System::OwnedFd parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent || !Detail::remove_tree_at(parent.get(), path.filename().c_str())) {
        return Result::failure(System::errno_error(
            fmt::format("cannot remove the directory '{}' that stands at a blob's name", path.native()), errno));
    }
    return {};
}

// copy_blob over what stands at `destination` (of kind `standing`): whether a good copy took its place.
// A directory there goes first, and only once the source is known to be good.
Result::Result<bool> replace_blob(const fs::path& source, const fs::path& destination, std::string_view digest,
                                  FileKind standing) {
    if (standing == FileKind::Directory) {
        if (!find_blob(source, digest).good()) return false;
        ZARN_TRY(remove_directory_at_blob_name(destination));
    }
    return copy_blob(source, destination, digest);
}

// What names a blob in the tables: a source release, or one of its binary variants.
struct BlobUse {
    std::string_view package;
    std::string_view version;
    std::string_view variant;  // empty for the source release
};

std::string describe(const BlobUse& use) {
    if (use.variant.empty()) return fmt::format("release {}@{}", use.package, use.version);
    return fmt::format("binary variant {} of {}@{}", use.variant, use.package, use.version);
}

// Calls `visit(digest, use)` for the blob of every release and binary variant that `packages` name,
// and stops at the first failure.
template <class Visit>
Result::Result<void> for_each_blob(const PackageTable& packages, const Visit& visit) {
    for (const auto& [name, package] : packages) {
        for (const auto& [version, release] : package.releases) {
            ZARN_TRY(visit(release.sha256, BlobUse{.package = name, .version = version, .variant = {}}));
            for (const auto& [variant_id, binary] : release.binaries) {
                ZARN_TRY(visit(binary.sha256, BlobUse{.package = name, .version = version, .variant = variant_id}));
            }
        }
    }
    return {};
}

// A blob that the backup already holds is checked against its name (one read of it; a link is not
// followed, a FIFO not waited on): a copy damaged since an earlier run, or anything else that stands at
// its name, is replaced from the data directory, and said, unless the data directory's copy is damaged
// too (found while copying it), which is said instead. A copy that stays damaged is skipped by a
// restore, which names its releases.
Result::Result<void> check_kept_blob(const fs::path& source, const fs::path& kept, std::string_view digest,
                                     const BlobUse& use) {
    const FoundBlob found = find_blob(kept, digest);
    if (found.good()) return {};
    const bool source_regular = Platform::file_kind(source) == FileKind::Regular;
    if (!source_regular || !ZARN_TRY(replace_blob(source, kept, digest, found.kind))) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {}: the backup's copy of its blob '{}' {}, and the data directory "
                 "holds no good copy ('{}' is missing or damaged too); the damaged copy stays",
                 describe(use), kept.native(), damage_of(found, false), source.native());
        return {};
    }
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::backup_to: {}: the backup's copy of its blob '{}' {}; replaced from the data "
             "directory",
             describe(use), kept.native(), damage_of(found, true));
    return {};
}

// What one backup run has dealt with: the digests copied or checked, those found damaged in the data
// directory (so that a blob shared by several releases is read once a run), and the shards of the
// backup's store found to be real directories.
struct BackupRun {
    std::set<std::string, std::less<>> handled;
    std::map<std::string, FoundBlob, std::less<>> damaged;
    std::set<std::string, std::less<>> shards;
};

// A blob of the data directory that does not hold its digest, or is no regular file, stays out of the
// backup: the backup then lacks it as it lacks a blob missing from the data directory, and a restore
// says so for each release that names it.
void warn_of_damaged_source(const BlobUse& use, const fs::path& source, const FoundBlob& found) {
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::backup_to: {} not backed up: its blob '{}' in the data directory {} (damaged)",
             describe(use), source.native(), damage_of(found, false));
}

// A shard of the backup's store that is no real directory would take the copies through a link out of
// the backup, or refuse them: it goes (said), and the copy makes a real one. Looked at once a run.
Result::Result<void> require_real_shard(const fs::path& shard, BackupRun& run) {
    if (!run.shards.emplace(shard.filename().string()).second) return {};
    const FileKind kind = Platform::file_kind(shard);
    if (kind == FileKind::Missing || kind == FileKind::Directory) return {};
    if (::unlink(shard.c_str()) != 0) {
        return Result::failure(System::errno_error(
            fmt::format("RegistryService::backup_to: cannot remove '{}', {} where the backup keeps blobs",
                        shard.native(), Platform::describe_kind(kind)),
            errno));
    }
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::backup_to: removed '{}': it was {}, not a directory, where the backup keeps blobs",
             shard.native(), Platform::describe_kind(kind));
    return {};
}

// Copies one stored blob into the backup store, checked against its name as it is copied, or checks
// the copy that the backup has (once a run, however many releases share it). Only digests name files:
// any other text in a record could point the copy outside either store. Such a record, a blob lost
// from the live store and one damaged there are skipped with a warning: the rest of the registry is
// still worth a backup.
Result::Result<void> back_up_blob(const RegistryService& service, const fs::path& backup_store, std::string_view digest,
                                  const BlobUse& use, BackupRun& run) {
    if (!Detail::is_sha256_hex(digest)) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {} not backed up: its digest \"{}\" is no SHA-256 digest, so it names "
                 "no blob",
                 describe(use), Util::safe_utf8(digest, kShownDigestBytes));
        return {};
    }
    const fs::path destination = backup_store / digest.substr(0, 2) / digest;
    const fs::path source = service.blob_path(digest);
    if (const auto damaged = run.damaged.find(digest); damaged != run.damaged.end()) {
        warn_of_damaged_source(use, source, damaged->second);
        return {};
    }
    if (run.handled.contains(digest)) return {};
    ZARN_TRY(require_real_shard(destination.parent_path(), run));
    if (Platform::file_kind(destination) != FileKind::Missing) {
        run.handled.emplace(digest);
        return check_kept_blob(source, destination, digest, use);
    }
    const FileKind source_kind = Platform::file_kind(source);
    if (source_kind == FileKind::Missing) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {} not backed up: its blob '{}' is missing from the data directory",
                 describe(use), source.native());
        return {};
    }
    // Copied only from a regular file itself, and only when it holds its digest.
    if (source_kind != FileKind::Regular || !ZARN_TRY(copy_blob(source, destination, digest))) {
        const FoundBlob found{.kind = source_kind, .holds_digest = false};
        warn_of_damaged_source(use, source, run.damaged.emplace(digest, found).first->second);
        return {};
    }
    run.handled.emplace(digest);
    return {};
}

// The names that a backup writes at the top of its directory, each through a temporary sibling.
std::vector<std::string> top_names(const AuditTrail& trail) {
    std::vector<std::string> names{std::string(kDocumentName), std::string(kFinishedName),
                                   trail.path().filename().string()};
    for (int index = 1; index <= AuditTrailLimits::kKeptFiles; ++index) {
        names.push_back(trail.rotated_path(index).filename().string());
    }
    return names;
}

// A directory at one of the names that a backup writes at its top would fail that write once every blob
// is copied: refused before anything is. Anything else there (a link, a FIFO) is replaced by the write,
// never followed nor opened.
Result::Result<void> refuse_directories_at_top_names(int directory, const fs::path& destination,
                                                     const AuditTrail& trail) {
    for (const std::string& name : top_names(trail)) {
        struct stat status {};
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            return Result::failure(System::make_system_error(
                System::SystemErrorCode::InvalidArgument,
                fmt::format("RegistryService::backup_to: '{}' is a directory, where the backup writes a file of its "
                            "own; move it away and back up again",
                            (destination / name).native())));
        }
    }
    return {};
}

// A lock file that is no regular file (a link is not followed, a FIFO not waited on): the lock that
// keeps backups and restores of the directory apart is not taken through it, and nothing replaces it
// while another process may hold it.
Result::Error lock_file_not_regular(std::string_view refusal, const fs::path& lock_path, FileKind kind,
                                    std::string_view again) {
    return System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("{}: '{}' is {}, not a regular file (a backup holds its directory through a lock on that "
                    "file); remove it and {} again",
                    refusal, lock_path.native(), Platform::describe_kind(kind), again));
}

// flock of `fd` without waiting: 0, or the errno (EWOULDBLOCK while another holds it).
int lock_at_once(int fd, int operation) noexcept {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// A backup writes its directory alone, and no restore reads it meanwhile (it would read a backup half
// written): each holds the file "backup.lock" in it locked, a backup exclusively and a restore shared,
// for its whole run, and neither waits for the other. The file stays, as the data directory's
// "registry.lock" does; no sweep takes it.
Result::Result<System::OwnedFd> lock_for_backup(int directory, const fs::path& destination) {
    const fs::path lock_path = destination / kLockName;
    auto opened = Platform::open_regular_file_at(directory, lock_path.filename(), O_RDWR | O_CREAT, kLockMode);
    if (!opened) return Result::failure(backup_directory_error("open", lock_path, opened.error().system_error.value()));
    if (opened->kind != FileKind::Regular) {
        return Result::failure(lock_file_not_regular(
            fmt::format("RegistryService::backup_to: cannot lock backup directory '{}'", destination.native()),
            lock_path, opened->kind, "back up"));
    }
    System::OwnedFd lock = std::move(opened->fd);
    if (const int error_number = lock_at_once(lock.get(), LOCK_EX); error_number == EWOULDBLOCK) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::Busy,
            fmt::format("RegistryService::backup_to: backup directory '{}' is in use: another backup is writing it "
                        "or a restore is reading it (it holds '{}' locked); back up again once that has finished",
                        destination.native(), lock_path.native())));
    } else if (error_number != 0) {
        return Result::failure(backup_directory_error("lock", lock_path, error_number));
    }
    return lock;
}

// The restore's side of lock_for_backup. Only where a backup made the lock file: a restore writes
// nothing into its source, which may be read-only, or a data directory.
Result::Result<System::OwnedFd> lock_for_restore(const fs::path& source) {
    const fs::path lock_path = source / kLockName;
    auto opened = Platform::open_regular_file(lock_path, O_RDONLY);
    if (opened && opened->kind == FileKind::Missing) return System::OwnedFd();
    if (opened && opened->kind != FileKind::Regular) {
        return Result::failure(lock_file_not_regular(fmt::format("cannot restore '{}'", source.native()), lock_path,
                                                     opened->kind, "restore"));
    }
    System::OwnedFd lock = opened ? std::move(opened->fd) : System::OwnedFd();
    const int error_number = lock ? lock_at_once(lock.get(), LOCK_SH) : opened.error().system_error.value();
    if (error_number == EWOULDBLOCK) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::Busy,
            fmt::format("cannot restore '{}': a backup is writing it (it holds '{}' locked); restore once that "
                        "backup has finished",
                        source.native(), lock_path.native())));
    }
    if (error_number != 0) {
        return Result::failure(System::errno_error(
            fmt::format("cannot restore '{}': cannot take '{}'", source.native(), lock_path.native()), error_number));
    }
    return lock;
}

// Removes, and says, the temporary copies that a backup killed midway left in `destination` (open as
// `directory`): nothing else removes them, and each is as large as a blob. The caller holds the lock,
// so no other backup is writing them.
void remove_backup_leftovers(int directory, const fs::path& destination, const AuditTrail& trail) {
    for (const fs::path& removed : Detail::sweep_backup_leftovers(directory, destination, top_names(trail))) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: removed '{}' left by an interrupted backup", removed.native());
    }
}

// Records that the backup in `destination` finished with the document there: written last, durably.
Result::Result<void> record_finished(const fs::path& destination) {
    const std::string digest = ZARN_TRY(Util::sha256_file_hex(destination / kDocumentName));
    return Platform::atomic_write_file(destination / kFinishedName, digest + "\n", true, kFinishedMode);
}

// The record of a finished backup, open as `fd`: a digest and a line feed, or nothing when it is longer
// or cannot be read.
std::optional<std::string> read_record(int fd) {
    constexpr std::size_t kRecordBytes = 65;
    std::string record(kRecordBytes + 1, '\0');
    std::size_t got = 0;
    while (got < record.size()) {
        const ssize_t count = ::pread(fd, record.data() + got, record.size() - got, static_cast<off_t>(got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    if (got > kRecordBytes) return std::nullopt;
    record.resize(got);
    return record;
}

// Whether a finished backup recorded the document that `source` holds now. A record that is no regular
// file records nothing, and that is said.
bool recorded_finished(const fs::path& source) {
    const fs::path record_path = source / kFinishedName;
    const auto record = Platform::open_regular_file(record_path, O_RDONLY);
    if (!record) return false;
    if (record->kind != FileKind::Regular) {
        if (record->kind != FileKind::Missing) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: '{}' is {}, not a regular file: it records no finished backup",
                     record_path.native(), Platform::describe_kind(record->kind));
        }
        return false;
    }
    std::optional<std::string> recorded = read_record(record->fd.get());
    if (!recorded || !recorded->ends_with('\n')) return false;
    recorded->pop_back();
    const fs::path document_path = source / kDocumentName;
    const auto document = Platform::open_regular_file(document_path, O_RDONLY);
    if (!document || document->kind != FileKind::Regular) return false;
    const auto holds = Platform::file_holds_sha256(document->fd.get(), document_path, *recorded);
    return holds && *holds;
}

// The audit trail as it stands, the live file and every rotated one, so that the backup keeps the
// history that the document's window has dropped. A name that the data directory no longer has goes
// from the backup too: its trail is a copy of the live one, never a mixture of two moments. One that is
// no regular file there (a link is not followed, a FIFO not opened) holds no trail: said, and gone from
// the backup as well.
Result::Result<void> back_up_audit_trail(const AuditTrail& trail, const fs::path& destination) {
    for (int index = 0; index <= AuditTrailLimits::kKeptFiles; ++index) {
        const fs::path source = index == 0 ? trail.path() : trail.rotated_path(index);
        const fs::path copy = destination / source.filename();
        const FileKind kind = Platform::file_kind(source);
        if (kind == FileKind::Regular) {
            ZARN_TRY(Platform::copy_isolated(source, copy, AuditTrailLimits::kFileMode, true));
            continue;
        }
        if (kind != FileKind::Missing) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::backup_to: '{}' is {}, not a regular file: not backed up", source.native(),
                     Platform::describe_kind(kind));
        }
        std::error_code error;
        fs::remove(copy, error);
        if (error) {
            return Result::failure(System::errno_error(
                fmt::format("RegistryService::backup_to: cannot remove '{}'", copy.native()), error.value()));
        }
    }
    return {};
}

// The three tables that a document carries besides the schema version, swapped as one.
void swap_persisted_tables(RegistryService& a, RegistryService& b) {
    std::swap(a.users, b.users);
    std::swap(a.tokens, b.tokens);
    std::swap(a.packages, b.packages);
    std::swap(a.audits, b.audits);
}

// What a restore made in the live store: the blobs it imported and the fan-out directories it made
// for them; and what it found at the live store's names it read or wrote, by digest, so that no blob is
// read twice.
struct Imported {
    std::vector<fs::path> blobs;
    std::vector<fs::path> directories;
    std::map<std::string, FoundBlob, std::less<>> found;
};

void warn_of_damaged_backup_copy(const fs::path& copy) {
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::restore_from: skipping '{}': content does not match its name", copy.native());
}

// A blob of the live store that does not hold its digest, or anything else at its name (a link, a
// directory, a FIFO), is replaced by the backup's copy, checked as it is copied, and said. It is not
// taken out again when the restore fails: the only content its name can rightly hold is the good copy,
// which any document naming it is served better by, so what stood there is no loss. Gives what stands
// at the name afterwards.
Result::Result<FoundBlob> replace_damaged_blob(const fs::path& copy, const fs::path& live, std::string_view digest,
                                               const FoundBlob& found) {
    if (!ZARN_TRY(replace_blob(copy, live, digest, found.kind))) {
        warn_of_damaged_backup_copy(copy);
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::restore_from: '{}' {}, and the backup holds no good copy of it: it stays as it is",
                 live.native(), damage_of(found, false));
        return found;
    }
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::restore_from: '{}' {}; replaced by the backup's copy '{}'", live.native(),
             damage_of(found, true), copy.native());
    return FoundBlob{.kind = FileKind::Regular, .holds_digest = true};
}

// Imports one entry of a backup's blob store: only a regular file whose name is its own SHA-256 (checked
// as it is copied), placed where the live store keeps that digest. Anything else named by a digest (a
// link, which is not followed, a directory, a FIFO) is a damaged copy: said, and skipped. A blob that
// the live store holds already is read once: one that holds its digest stays untouched (and the
// backup's copy unread), anything else there is replaced.
Result::Result<void> import_blob(const RegistryService& service, const fs::directory_entry& entry, Imported& imported) {
    const std::string name = entry.path().filename().string();
    if (!Detail::is_sha256_hex(name)) return {};
    // The walk's own record of the entry (no call for most file systems); a race is caught by the copy.
    if (std::error_code error; entry.symlink_status(error).type() != fs::file_type::regular) {
        if (const FileKind kind = Platform::file_kind(entry.path()); kind != FileKind::Missing) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: skipping '{}': it is {}, not a regular file",
                     entry.path().native(), Platform::describe_kind(kind));
        }
        return {};
    }
    const auto known = imported.found.find(name);
    if (known != imported.found.end() && known->second.good()) return {};  // another copy of it in the backup
    const fs::path destination = service.blob_path(name);
    const FoundBlob live = find_blob(destination, name);
    if (live.good()) {
        imported.found.insert_or_assign(name, live);
        return {};
    }
    if (!live.missing()) {
        const FoundBlob replaced = ZARN_TRY(replace_damaged_blob(entry.path(), destination, name, live));
        imported.found.insert_or_assign(name, replaced);
        return {};
    }
    const bool new_directory = !ZARN_TRY(exists_without_following(destination.parent_path()));
    if (!ZARN_TRY(copy_blob(entry.path(), destination, name))) {
        warn_of_damaged_backup_copy(entry.path());
        return {};
    }
    imported.found.insert_or_assign(name, FoundBlob{.kind = FileKind::Regular, .holds_digest = true});
    imported.blobs.push_back(destination);
    if (new_directory) imported.directories.push_back(destination.parent_path());
    return {};
}

// What a restore brought into the live store, taken out again when the restore fails: no document
// names it. Best effort: a blob left behind is only unreferenced, a directory only empty.
void remove_imported(const Imported& imported) noexcept {
    std::error_code ignored;
    for (const fs::path& blob : imported.blobs) fs::remove(blob, ignored);
    for (const fs::path& directory : imported.directories) fs::remove(directory, ignored);
}

// Imports the blobs of `backup_store`, noting what it made in `imported`.
Result::Result<void> import_blobs(const RegistryService& service, const fs::path& backup_store, Imported& imported) {
    std::error_code error;
    if (!fs::is_directory(backup_store, error)) return {};
    fs::recursive_directory_iterator walk(backup_store, fs::directory_options::none, error);
    if (error) return {};  // a store that cannot be opened holds nothing to import
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        ZARN_TRY(import_blob(service, *walk, imported));
    }
    if (error) {
        return Result::failure(System::errno_error(
            fmt::format("RegistryService::restore_from: cannot walk '{}'", backup_store.native()), error.value()));
    }
    return {};
}

// Names what is missing, so that a mistyped or unmounted backup directory tells itself apart from a
// directory that holds no backup.
std::string missing_backup(const fs::path& source) {
    std::error_code ignored;
    if (!fs::is_directory(source, ignored)) {
        return fmt::format("backup metadata missing: no directory '{}'", source.native());
    }
    return fmt::format("backup metadata missing: no file '{}'", (source / kDocumentName).native());
}

// The backup's document, loaded by the same loader into the tables of a service that is never opened,
// and checked: nothing live changes, and no data directory is touched, until it has passed.
Result::Result<std::unique_ptr<RegistryService>> load_backup(const fs::path& source,
                                                             std::uint64_t metadata_limit_bytes) {
    // The loader reads the document by its path: only a regular file itself is handed to it, never a link
    // to follow or a FIFO to wait on.
    const fs::path document = source / kDocumentName;
    if (const FileKind kind = Platform::file_kind(document); kind == FileKind::Missing) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::NotFound, missing_backup(source)));
    } else if (kind != FileKind::Regular) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::InvalidArgument,
                                      fmt::format("cannot restore '{}': '{}' is {}, not a regular file",
                                                  source.native(), document.native(), Platform::describe_kind(kind))));
    }
    RegistryConfig staging_config;
    staging_config.data_dir = source;
    auto staging = std::make_unique<RegistryService>(std::move(staging_config));
    staging->metadata_limit_bytes = metadata_limit_bytes;
    {
        std::lock_guard staging_hold(staging->mutex);
        ZARN_TRY(staging->load_locked());
    }
    if (std::ranges::none_of(staging->users, [](const auto& user) { return Detail::is_active_admin(user.second); })) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("cannot restore '{}': its users have no active administrator, and the registry must keep at "
                        "least one (the first administrator is only made when a data directory is created)",
                        (source / kDocumentName).native())));
    }
    return staging;
}

// A release or binary variant of the restored tables whose blob the live store holds no good copy of
// once the backup's are in, and what stands at its name.
struct MissingBlob {
    std::string use;
    std::string digest;
    fs::path path;
    FoundBlob found;
};

// The releases and binary variants of `restored` whose blob is not good in the live store once the
// backup's are in: missing, no regular file, or not holding its digest. The backup lacks it or holds it
// damaged (import_blob skips that), and the data directory has no good copy. What the restore read or
// placed already is taken from `imported`; only the blobs that the backup lacks are read here, each once.
std::vector<MissingBlob> missing_blobs(const RegistryService& live, const PackageTable& restored, Imported& imported) {
    std::vector<MissingBlob> missing;
    (void)for_each_blob(restored, [&](std::string_view digest, const BlobUse& use) -> Result::Result<void> {
        if (!Detail::is_sha256_hex(digest)) return {};
        auto known = imported.found.find(digest);
        if (known == imported.found.end()) {
            known = imported.found.emplace(std::string(digest), find_blob(live.blob_path(digest), digest)).first;
        }
        if (!known->second.good()) {
            missing.push_back(MissingBlob{.use = describe(use),
                                          .digest = std::string(digest),
                                          .path = live.blob_path(digest),
                                          .found = known->second});
        }
        return {};
    });  // the visit never fails
    return missing;
}

// A finished backup whose blobs were missing or damaged in the data directory when it was taken restores
// without them, each release and variant said: the rest of the backup is still worth having.
void warn_of_missing_blobs(const std::vector<MissingBlob>& missing) {
    for (const MissingBlob& blob : missing) {
        if (blob.found.missing()) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: {} restored without its blob '{}': it is neither in the backup "
                     "nor in the data directory",
                     blob.use, blob.digest);
            continue;
        }
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::restore_from: {} restored without a good blob '{}': the backup holds no good copy, "
                 "and '{}' in the data directory {}",
                 blob.use, blob.digest, blob.path.native(), damage_of(blob.found, false));
    }
}

// A release or binary variant whose recorded digest is none names no blob: it comes in without one,
// each said, as a start says it.
void warn_of_digests_that_are_none(const PackageTable& restored) {
    (void)for_each_blob(restored, [&](std::string_view digest, const BlobUse& use) -> Result::Result<void> {
        if (!Detail::is_sha256_hex(digest)) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: {} restored without its blob: its digest \"{}\" is no SHA-256 "
                     "digest, so it names none",
                     describe(use), Util::safe_utf8(digest, kShownDigestBytes));
        }
        return {};
    });  // the visit never fails
}

constexpr std::size_t kNamedMissingBlobs = 3;

// Refuses a backup whose document names blobs that neither it nor the data directory holds, and which
// no finished backup vouches for: one cut short, or whose blobs went since.
Result::Error unfinished_backup(const fs::path& source, const std::vector<MissingBlob>& missing) {
    std::string named;
    for (std::size_t index = 0; index < std::min(missing.size(), kNamedMissingBlobs); ++index) {
        named += fmt::format("{}{} (blob '{}')", index == 0 ? "" : ", ", missing[index].use, missing[index].digest);
    }
    if (missing.size() > kNamedMissingBlobs) named += fmt::format(" and {} more", missing.size() - kNamedMissingBlobs);
    return System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("cannot restore '{}': it is not a finished backup: its document names blobs that neither it nor "
                    "the data directory holds: {}; a backup cut short leaves that (take the backup again)",
                    source.native(), named));
}

// Restores the loaded backup `staging` of `source` into `live`: imports its blobs, swaps the tables in,
// records the restore and saves; a failure leaves the live tables, document and store as they were.
Result::Result<RegistryService::CommittedSave> restore_loaded(RegistryService& live, const fs::path& source,
                                                              RegistryService& staging) {
    using SaveOutcome = RegistryService::SaveOutcome;
    const Detail::LockedChange changing(live);
    ZARN_TRY(live.require_audit_numbers_locked("RegistryService::restore_from"));
    Imported imported;
    if (auto copied = import_blobs(live, store_of(source), imported); !copied) {
        remove_imported(imported);
        return Result::failure(std::move(copied).error());
    }
    if (const auto missing = missing_blobs(live, staging.packages, imported); !missing.empty()) {
        if (!recorded_finished(source)) {
            remove_imported(imported);
            return Result::failure(unfinished_backup(source, missing));
        }
        warn_of_missing_blobs(missing);
    }
    warn_of_digests_that_are_none(staging.packages);

    // The backup's entries are numbered in another trail, or in an older part of this one: unnumbered,
    // no later start appends them to the live trail.
    const std::size_t restored_entries = staging.audits.size();
    for (AuditEntry& entry : staging.audits) entry.sequence = 0;
    swap_persisted_tables(live, staging);
    live.append_audit_locked("system", "registry.restore", source.string(), "ok",
                             fmt::format("{} entries of the backup's audit window taken in", restored_entries));
    RegistryService::CommittedSave saved = live.commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved) {
        live.withdraw_last_audit_locked();
        swap_persisted_tables(live, staging);
        remove_imported(imported);
        return Result::failure(std::move(*saved.error));
    }
    // A document renamed into place is what the next start loads, so the restore stays in force, as a
    // route's change does: memory, document and trail all hold it, its entry restated as unconfirmed.
    live.keep_unconfirmed_locked(saved, "restore");
    return saved;
}

// How a backup directory and a data directory lie to each other.
enum class Overlap : std::uint8_t { Apart, Same, BackupInsideData, DataInsideBackup };

// Deeper than any path can name: a walk up that has not met the root by then has met a loop.
constexpr int kMaxDirectoryDepth = 4096;

// Whether the directory open as `inner` is the directory `outer` or lies inside it: its parents are
// walked up by "..", to the root, so that neither a link nor ".." in a path can hide it.
bool lies_within(int inner, const Detail::DirectoryIdentity& outer) {
    System::OwnedFd at(::fcntl(inner, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; at && depth < kMaxDirectoryDepth; ++depth) {
        const auto identity = Detail::identity_of(at.get());
        if (!identity) return false;
        if (*identity == outer) return true;
        System::OwnedFd parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent || Detail::identity_of(parent.get()) == identity) return false;  // the root
        at = std::move(parent);
    }
    return false;
}

// A directory as a backup or a restore is about to use it: open when it exists, or else its nearest
// existing parent, which a directory made there would lie inside.
struct Place {
    System::OwnedFd directory;
    bool exists = false;
};

Place place_of(const fs::path& path) {
    const fs::path nearest = Detail::nearest_existing_directory(path);
    return Place{.directory = System::OwnedFd(::open(nearest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                 .exists = nearest == path};
}

// How the backup directory (open as `backup`) and the data directory (open as `data`) lie, by the
// identities of the real directories. A side that does not exist yet is open as its nearest existing
// parent: made, it would lie inside what holds that parent, and hold nothing.
Overlap overlap_of(int backup, bool backup_exists, int data, bool data_exists) {
    const auto backup_identity = Detail::identity_of(backup);
    const auto data_identity = Detail::identity_of(data);
    if (!backup_identity || !data_identity) return Overlap::Apart;  // not opened: what uses it says why
    if (backup_exists && data_exists && *backup_identity == *data_identity) return Overlap::Same;
    if (data_exists && lies_within(backup, *data_identity)) return Overlap::BackupInsideData;
    if (backup_exists && lies_within(data, *backup_identity)) return Overlap::DataInsideBackup;
    return Overlap::Apart;
}

// Why a directory that lies as `overlap` does from the data directory is refused, ending each kind of
// overlap with what it would do there; empty when the two lie apart.
std::string overlap_refusal(Overlap overlap, const fs::path& data_dir, std::string_view inside_would,
                            std::string_view around_would) {
    switch (overlap) {
        case Overlap::Apart: return {};
        case Overlap::Same: return fmt::format("it is the data directory '{}' itself", data_dir.native());
        case Overlap::BackupInsideData:
            return fmt::format("it lies inside the data directory '{}', {}", data_dir.native(), inside_would);
        case Overlap::DataInsideBackup:
            return fmt::format("it holds the data directory '{}', {}", data_dir.native(), around_would);
    }
    return {};
}

// A backup goes into a directory apart from the data directory. In it, or inside it, the backup is lost
// with the data. Around it, the backup would hold the data directory itself, and a restore from it into
// that data directory is refused (it would write into what it reads): so it is refused here already.
Result::Result<void> require_backup_apart(Overlap overlap, const fs::path& destination, const fs::path& data_dir) {
    const std::string why =
        overlap_refusal(overlap, data_dir, "and would be lost with it",
                        "and a restore from it into that data directory would write into what it reads");
    if (why.empty()) return {};
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("RegistryService::backup_to: cannot back up into '{}': {}; back up into a directory apart from it",
                    destination.native(), why)));
}

// A restore reads a backup directory apart from the data directory it writes: the same directory, one
// inside the other, and the restore would write into what it reads (or read what it writes).
Result::Result<void> require_restore_apart(Overlap overlap, const fs::path& source, const fs::path& data_dir) {
    const std::string why =
        overlap_refusal(overlap, data_dir, "which the restore writes", "so the restore would write into what it reads");
    if (why.empty()) return {};
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("cannot restore '{}': {}; restore from a backup directory apart from it", source.native(), why)));
}

// The data directory of `service` as it holds it, or by its path when it holds none.
System::OwnedFd open_data_directory(const RegistryService& service) {
    if (service.data_directory_fd() >= 0)
        return System::OwnedFd(::fcntl(service.data_directory_fd(), F_DUPFD_CLOEXEC, 0));
    return System::OwnedFd(::open(service.config.data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// restore_from's and restore's check that `source` lies apart from the data directory of `live`.
Result::Result<void> require_restore_apart(const RegistryService& live, const fs::path& source) {
    const Place backup = place_of(source);
    const System::OwnedFd data = open_data_directory(live);
    return require_restore_apart(overlap_of(backup.directory.get(), backup.exists, data.get(), true), source,
                                 live.config.data_dir);
}

// The same check before the data directory `data_dir` is opened: it may not exist yet.
Result::Result<void> require_restore_apart_before_opening(const fs::path& source, const fs::path& data_dir) {
    const Place backup = place_of(source);
    const Place data = place_of(data_dir);
    return require_restore_apart(overlap_of(backup.directory.get(), backup.exists, data.directory.get(), data.exists),
                                 source, data_dir);
}

// backup_to's check before anything is made, of the data directory open as `data`.
Result::Result<void> require_backup_apart_before_making(int data, const fs::path& destination,
                                                        const fs::path& data_dir) {
    const Place target = place_of(destination);
    return require_backup_apart(overlap_of(target.directory.get(), target.exists, data, true), destination, data_dir);
}

}  // namespace

// The document goes in last, once every blob it names is in place and flushed, and the record of a
// finished backup after it: a backup cut short leaves the document of an earlier run (whose blobs are
// all there) or none.
Result::Result<void> RegistryService::backup_to(const fs::path& destination) {
    std::lock_guard hold(mutex);
    const fs::path backup_store = store_of(destination);
    const System::OwnedFd data = open_data_directory(*this);
    ZARN_TRY(require_backup_apart_before_making(data.get(), destination, config.data_dir));
    ZARN_TRY(save_locked());
    ZARN_TRY(make_backup_directories(destination));
    const System::OwnedFd directory(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Result::failure(backup_directory_error("open", destination, errno));
    // The directory written, as opened: its path may have come to name another meanwhile.
    ZARN_TRY(require_backup_apart(overlap_of(directory.get(), true, data.get(), true), destination, config.data_dir));
    const System::OwnedFd held = ZARN_TRY(lock_for_backup(directory.get(), destination));
    ZARN_TRY(refuse_directories_at_top_names(directory.get(), destination, audit_trail));
    remove_backup_leftovers(directory.get(), destination, audit_trail);
    BackupRun run;
    ZARN_TRY(for_each_blob(packages, [&](std::string_view digest, const BlobUse& use) {
        return back_up_blob(*this, backup_store, digest, use, run);
    }));
    ZARN_TRY(audit_trail.flush());
    ZARN_TRY(back_up_audit_trail(audit_trail, destination));
    ZARN_TRY(Platform::copy_isolated(metadata_path, destination / kDocumentName, std::nullopt, true));
    return record_finished(destination);
}

Result::Result<RegistryService::CommittedSave> RegistryService::restore_from(const fs::path& source) {
    ZARN_TRY(require_restore_apart(*this, source));
    const System::OwnedFd held = ZARN_TRY(lock_for_restore(source));
    const std::unique_ptr<RegistryService> staging = ZARN_TRY(load_backup(source, metadata_limit_bytes));
    return restore_loaded(*this, source, *staging);
}

Result::Result<RegistryService::Restored> RegistryService::restore(RegistryConfig config, const fs::path& source) {
    // Before the data directory is opened: opening makes a new one's stores and lock file.
    ZARN_TRY(require_restore_apart_before_opening(source, config.data_dir));
    const System::OwnedFd held = ZARN_TRY(lock_for_restore(source));
    const std::unique_ptr<RegistryService> staging = ZARN_TRY(load_backup(source, kMetadataLimitBytes));
    // Declared after the service, so that what the start made goes, on every way out but success,
    // while the service still holds the lock through which it is removed.
    Restored restored;
    std::unique_ptr<Detail::StartFootprint> made;
    // A new data directory gets no document of its own: the restore's, renamed into place last, is its
    // first, so that a restore killed midway leaves no document that a start would serve (one without
    // the backup's users, which nobody could log into and the bootstrap password would no longer make).
    restored.service = ZARN_TRY(open_with(std::move(config), std::nullopt, &made, FirstDocument::LeftToRestore));
    // The data directory as opened and locked: its path may have come to name another meanwhile.
    ZARN_TRY(require_restore_apart(*restored.service, source));
    restored.save = ZARN_TRY(restore_loaded(*restored.service, source, *staging));
    made->keep();
    return restored;
}

}  // namespace Zarn::Build::Registry
