// Backup and restore: the metadata document and the release and variant blobs, copied to a backup
// directory of the data directory's shape and back. A backup also copies the audit trail files; a
// restore keeps the live trail's lines and adds one entry for itself: the trail records what this
// registry did, which a restore does not undo, and the backup's history stays in the backup's trail.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Registry/BuildCache.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/FanOutStore.hpp"
#include "Registry/LockedChange.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBlobMode = 0444;
// A backup holds what the data directory holds, private packages' archives and password digests among
// it: its directories are its owner's only, like the data directory's.
constexpr mode_t kBackupDirectoryMode = 0700;
constexpr std::string_view kDocumentName = "metadata.v1.json";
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

// Copies a blob durably into the fan-out directory of `destination` in its store.
Result::Result<void> copy_blob(const fs::path& source, const fs::path& destination) {
    return Detail::place_in_fanout(destination, [&]() -> Result::Result<void> {
        ZARN_TRY(Platform::copy_isolated(source, destination, kBlobMode, true));
        return {};
    });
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

// Copies one stored blob into the backup store unless the backup has it already. Only digests name
// files: any other text in a record could point the copy outside either store. Such a record, and a
// blob lost from the live store, is skipped with a warning: the rest of the registry is still worth a
// backup.
Result::Result<void> back_up_blob(const RegistryService& service, const fs::path& backup_store, std::string_view digest,
                                  const BlobUse& use) {
    if (!Detail::is_sha256_hex(digest)) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {} not backed up: its digest \"{}\" is no SHA-256 digest, so it names "
                 "no blob",
                 describe(use), Util::safe_utf8(digest, kShownDigestBytes));
        return {};
    }
    const fs::path destination = backup_store / digest.substr(0, 2) / digest;
    if (ZARN_TRY(exists_without_following(destination))) return {};
    const fs::path source = service.blob_path(digest);
    if (!Detail::names_regular_file(source)) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::backup_to: {} not backed up: its blob '{}' is missing from the data directory",
                 describe(use), source.native());
        return {};
    }
    return copy_blob(source, destination);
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

// Imports one file of a backup's blob store: only a regular file whose name is its own SHA-256,
// placed where the live store keeps that digest, and never over a blob that is already there.
Result::Result<void> import_blob(const RegistryService& service, const fs::directory_entry& entry, Imported& imported) {
    std::error_code error;
    if (entry.symlink_status(error).type() != fs::file_type::regular || error) return {};
    const std::string name = entry.path().filename().string();
    if (!Detail::is_sha256_hex(name)) return {};
    const std::string digest = ZARN_TRY(Util::sha256_file_hex(entry.path()));
    if (!Util::digest_equal(digest, name)) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::restore_from: skipping '{}': content does not match its name",
                 entry.path().native());
        return {};
    }
    const fs::path destination = service.blob_path(name);
    if (ZARN_TRY(exists_without_following(destination))) return {};
    const bool new_directory = !ZARN_TRY(exists_without_following(destination.parent_path()));
    ZARN_TRY(copy_blob(entry.path(), destination));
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

// Warns of each release and binary variant of the restored tables whose blob the live store lacks
// once the backup's are in: the backup lost it or held it altered (import_blob skips that), and the
// data directory did not have it; or whose digest is none, which names no blob. The restore goes on: the rest of the backup is still worth having.
void warn_of_missing_blobs(const RegistryService& live, const PackageTable& restored) {
    (void)for_each_blob(restored, [&](std::string_view digest, const BlobUse& use) -> Result::Result<void> {
        if (!Detail::is_sha256_hex(digest)) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: {} restored without its blob: its digest \"{}\" is no SHA-256 "
                     "digest, so it names none",
                     describe(use), Util::safe_utf8(digest, kShownDigestBytes));
        } else if (!Detail::names_regular_file(live.blob_path(digest))) {
            Log::log(Log::Level::Warning, "Registry",
                     "RegistryService::restore_from: {} restored without its blob '{}': it is neither in the "
                     "backup nor in the data directory",
                     describe(use), digest);
        }
        return {};
    });  // the visit never fails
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
    warn_of_missing_blobs(live, staging.packages);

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

Result::Result<void> RegistryService::backup_to(const fs::path& destination) {
    std::lock_guard hold(mutex);
    const fs::path backup_store = store_of(destination);
    ZARN_TRY(save_locked());
    ZARN_TRY(make_backup_directories(destination));
    ZARN_TRY(Platform::copy_isolated(metadata_path, destination / kDocumentName, std::nullopt, true));
    ZARN_TRY(audit_trail.flush());
    ZARN_TRY(back_up_audit_trail(audit_trail, destination));
    return for_each_blob(packages, [&](std::string_view digest, const BlobUse& use) {
        return back_up_blob(*this, backup_store, digest, use);
    });
}

Result::Result<RegistryService::CommittedSave> RegistryService::restore_from(const fs::path& source) {
    const std::unique_ptr<RegistryService> staging = ZARN_TRY(load_backup(source, metadata_limit_bytes));
    return restore_loaded(*this, source, *staging);
}

Result::Result<RegistryService::Restored> RegistryService::restore(RegistryConfig config, const fs::path& source) {
    // Before the data directory is opened: opening makes a new one's document, stores and lock file.
    const std::unique_ptr<RegistryService> staging = ZARN_TRY(load_backup(source, kMetadataLimitBytes));
    // Declared after the service, so that what the start made goes, on every way out but success,
    // while the service still holds the lock through which it is removed.
    Restored restored;
    std::unique_ptr<Detail::StartFootprint> made;
    restored.service = ZARN_TRY(open_with(std::move(config), std::nullopt, &made));
    restored.save = ZARN_TRY(restore_loaded(*restored.service, source, *staging));
    made->keep();
    return restored;
}

}  // namespace Zarn::Build::Registry
