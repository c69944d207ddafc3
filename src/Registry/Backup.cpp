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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Registry/BuildCache.hpp"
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
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

namespace fs = std::filesystem;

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

Result::Error backup_directory_error(std::string_view what, const fs::path& directory, int error_number) {
    return System::errno_error(fmt::format("RegistryService::backup_to: cannot {} '{}'", what, directory.native()),
                               error_number);
}

// Makes `directory` mode 0700 whatever the umask, or narrows the one there to that: a backup made
// before may have left it open to every local user. Its missing parents get the default modes, as a
// data directory's do.
Result::Result<void> make_private_directory(const fs::path& directory) {
    if (std::error_code error; directory.has_parent_path()) {
        fs::create_directories(directory.parent_path(), error);
        if (error) return Result::failure(backup_directory_error("create", directory.parent_path(), error.value()));
    }
    if (::mkdir(directory.c_str(), kBackupDirectoryMode) != 0 && errno != EEXIST) {
        return Result::failure(backup_directory_error("create", directory, errno));
    }
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        return Result::failure(backup_directory_error("inspect", directory, errno));
    if (!S_ISDIR(status.st_mode)) return Result::failure(backup_directory_error("create", directory, ENOTDIR));
    if ((status.st_mode & 07777) != kBackupDirectoryMode && ::chmod(directory.c_str(), kBackupDirectoryMode) != 0) {
        return Result::failure(backup_directory_error("restrict", directory, errno));
    }
    return {};
}

// The backup's directory and its store, private (see make_private_directory).
Result::Result<void> make_backup_directories(const fs::path& destination) {
    for (const fs::path& directory : {destination, destination / "cas", store_of(destination)}) {
        ZARN_TRY(make_private_directory(directory));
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

// Whether the file at `path` holds the digest that names it; a file that cannot be read does not.
bool holds_digest(const fs::path& path, std::string_view digest) {
    const auto hashed = Util::sha256_file_hex(path);
    return hashed && Util::digest_equal(*hashed, digest);
}

// A blob that the backup already holds is checked against its name (one read of it): a copy damaged
// since an earlier run is replaced from the data directory, and said, unless the data directory's
// copy is damaged too (found while copying it), which is said instead. A copy that stays damaged is
// skipped by a restore, which names its releases.
Result::Result<void> check_kept_blob(const fs::path& source, const fs::path& kept, std::string_view digest,
                                     const BlobUse& use) {
    if (holds_digest(kept, digest)) return {};
    if (!Detail::names_regular_file(source) || !ZARN_TRY(copy_blob(source, kept, digest))) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {}: the backup's copy of its blob '{}' does not match its name, and "
                 "the data directory holds no good copy ('{}' is missing or damaged too); the damaged copy stays",
                 describe(use), kept.native(), source.native());
        return {};
    }
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::backup_to: {}: the backup's copy of its blob '{}' did not match its name; replaced "
             "from the data directory",
             describe(use), kept.native());
    return {};
}

// The digests that one backup run has dealt with: copied or checked, and found damaged in the data
// directory (so that a blob shared by several releases is read once a run).
struct BackupRun {
    std::set<std::string, std::less<>> handled;
    std::set<std::string, std::less<>> damaged;
};

// A blob of the data directory that does not hold its digest stays out of the backup: the backup
// then lacks it as it lacks a blob missing from the data directory, and a restore says so for each
// release that names it.
void warn_of_damaged_source(const BlobUse& use, const fs::path& source) {
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::backup_to: {} not backed up: its blob '{}' in the data directory does not match its "
             "name (damaged)",
             describe(use), source.native());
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
    if (run.damaged.contains(digest)) {
        warn_of_damaged_source(use, source);
        return {};
    }
    if (ZARN_TRY(exists_without_following(destination))) {
        if (!run.handled.emplace(digest).second) return {};
        return check_kept_blob(source, destination, digest, use);
    }
    if (!Detail::names_regular_file(source)) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {} not backed up: its blob '{}' is missing from the data directory",
                 describe(use), source.native());
        return {};
    }
    if (!ZARN_TRY(copy_blob(source, destination, digest))) {
        run.damaged.emplace(digest);
        warn_of_damaged_source(use, source);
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
    System::OwnedFd lock(
        ::openat(directory, lock_path.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    if (!lock) return Result::failure(backup_directory_error("open", lock_path, errno));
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
    System::OwnedFd lock(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock && (errno == ENOENT || errno == ENOTDIR)) return System::OwnedFd();
    const int error_number = lock ? lock_at_once(lock.get(), LOCK_SH) : errno;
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

// Whether a finished backup recorded the document that `source` holds now.
bool recorded_finished(const fs::path& source) {
    const auto recorded = FileSystem::read_file_bounded(source / kFinishedName, {.max_bytes = 65});
    if (!recorded || !recorded->ends_with('\n')) return false;
    const auto document = Util::sha256_file_hex(source / kDocumentName);
    return document && Util::digest_equal(std::string_view(*recorded).substr(0, recorded->size() - 1), *document);
}

// The audit trail as it stands, the live file and every rotated one, so that the backup keeps the
// history that the document's window has dropped. A name that the data directory no longer has goes
// from the backup too: its trail is a copy of the live one, never a mixture of two moments.
Result::Result<void> back_up_audit_trail(const AuditTrail& trail, const fs::path& destination) {
    for (int index = 0; index <= AuditTrailLimits::kKeptFiles; ++index) {
        const fs::path source = index == 0 ? trail.path() : trail.rotated_path(index);
        const fs::path copy = destination / source.filename();
        if (Detail::names_regular_file(source)) {
            ZARN_TRY(Platform::copy_isolated(source, copy, AuditTrailLimits::kFileMode, true));
            continue;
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
// for them.
struct Imported {
    std::vector<fs::path> blobs;
    std::vector<fs::path> directories;
};

void warn_of_damaged_backup_copy(const fs::path& copy) {
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::restore_from: skipping '{}': content does not match its name", copy.native());
}

// A blob of the live store that does not hold its digest is replaced by the backup's copy, checked as
// it is copied, and said. It is not taken out again when the restore fails: the only content its name
// can rightly hold is the good copy, which any document naming it is served better by, so the damaged
// bytes are no loss.
Result::Result<void> replace_damaged_blob(const fs::path& copy, const fs::path& live, std::string_view digest) {
    if (!ZARN_TRY(copy_blob(copy, live, digest))) {
        warn_of_damaged_backup_copy(copy);
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::restore_from: '{}' does not match its name, and the backup holds no good copy "
                 "of it: it stays as it is",
                 live.native());
        return {};
    }
    Log::log(Log::Level::Warning, "Registry",
             "RegistryService::restore_from: '{}' did not match its name; replaced by the backup's copy '{}'",
             live.native(), copy.native());
    return {};
}

// Imports one file of a backup's blob store: only a regular file whose name is its own SHA-256 (checked
// as it is copied), placed where the live store keeps that digest. A blob that the live store holds
// already is read once: one that holds its digest stays untouched (and the backup's copy unread), one
// that does not is replaced.
Result::Result<void> import_blob(const RegistryService& service, const fs::directory_entry& entry, Imported& imported) {
    std::error_code error;
    if (entry.symlink_status(error).type() != fs::file_type::regular || error) return {};
    const std::string name = entry.path().filename().string();
    if (!Detail::is_sha256_hex(name)) return {};
    const fs::path destination = service.blob_path(name);
    const Platform::FileMetadata present = ZARN_TRY(Platform::stat_lstat(destination));
    if (present.exists) {
        // Anything but a file there (a link, a directory) is left as it is, as it always was.
        if (!present.is_regular || holds_digest(destination, name)) return {};
        return replace_damaged_blob(entry.path(), destination, name);
    }
    const bool new_directory = !ZARN_TRY(exists_without_following(destination.parent_path()));
    if (!ZARN_TRY(copy_blob(entry.path(), destination, name))) {
        warn_of_damaged_backup_copy(entry.path());
        return {};
    }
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
    if (!Detail::names_regular_file(source / kDocumentName)) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::NotFound, missing_backup(source)));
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

// A release or binary variant of the restored tables whose blob the live store lacks once the backup's
// are in.
struct MissingBlob {
    std::string use;
    std::string digest;
};

// The releases and binary variants of `restored` whose blob the live store lacks once the backup's
// are in: the backup lacks it or holds it altered (import_blob skips that), and the data directory
// does not have it.
std::vector<MissingBlob> missing_blobs(const RegistryService& live, const PackageTable& restored) {
    std::vector<MissingBlob> missing;
    (void)for_each_blob(restored, [&](std::string_view digest, const BlobUse& use) -> Result::Result<void> {
        if (Detail::is_sha256_hex(digest) && !Detail::names_regular_file(live.blob_path(digest))) {
            missing.push_back(MissingBlob{.use = describe(use), .digest = std::string(digest)});
        }
        return {};
    });  // the visit never fails
    return missing;
}

// A finished backup whose blobs were missing from the data directory when it was taken restores
// without them, each said: the rest of the backup is still worth having.
void warn_of_missing_blobs(const std::vector<MissingBlob>& missing) {
    for (const MissingBlob& blob : missing) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::restore_from: {} restored without its blob '{}': it is neither in the backup nor "
                 "in the data directory",
                 blob.use, blob.digest);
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
    if (const auto missing = missing_blobs(live, staging.packages); !missing.empty()) {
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

}  // namespace

// The document goes in last, once every blob it names is in place and flushed, and the record of a
// finished backup after it: a backup cut short leaves the document of an earlier run (whose blobs are
// all there) or none.
Result::Result<void> RegistryService::backup_to(const fs::path& destination) {
    std::lock_guard hold(mutex);
    const fs::path backup_store = store_of(destination);
    ZARN_TRY(save_locked());
    ZARN_TRY(make_backup_directories(destination));
    const System::OwnedFd directory(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Result::failure(backup_directory_error("open", destination, errno));
    const System::OwnedFd held = ZARN_TRY(lock_for_backup(directory.get(), destination));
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
    const System::OwnedFd held = ZARN_TRY(lock_for_restore(source));
    const std::unique_ptr<RegistryService> staging = ZARN_TRY(load_backup(source, metadata_limit_bytes));
    return restore_loaded(*this, source, *staging);
}

Result::Result<RegistryService::Restored> RegistryService::restore(RegistryConfig config, const fs::path& source) {
    // Before the data directory is opened: opening makes a new one's stores and lock file.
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
    restored.save = ZARN_TRY(restore_loaded(*restored.service, source, *staging));
    made->keep();
    return restored;
}

}  // namespace Zarn::Build::Registry
