// The snapshot manifest: its one-line JSON text and its durable write into the store.
#include "Zarn/Build/Snapshot/Manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ranges>
#include <string>
#include <string_view>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Snapshot {

namespace {

constexpr std::uint32_t kManifestMode = 0644;
constexpr std::size_t kSnapshotIdDigits = 64;

// The id names the manifest's file: anything but a snapshot id's own shape could name a path
// outside "manifests" (a "/" or "..") or two files for one id (upper-case digits).
Result::Result<void> require_snapshot_id(std::string_view id) {
    if (Encoding::Hex::all_lowercase_digits(id, kSnapshotIdDigits)) return {};
    return Result::failure(
        System::make_system_error(System::SystemErrorCode::InvalidArgument,
                                  "write_snapshot_manifest: snapshot_id: not 64 lowercase hexadecimal digits"));
}

// Every text of the document is checked before any is quoted: json_quote throws on invalid UTF-8,
// and a manifest is a value-returning operation.
Result::Result<void> require_utf8(std::string_view text, std::string_view what) {
    if (Util::is_valid_utf8(text)) return {};
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("write_snapshot_manifest: {}: JSON string contains invalid UTF-8", what)));
}

Result::Result<void> check_texts(const InputSnapshot& snapshot) {
    ZARN_TRY(require_utf8(snapshot.snapshot_id, "snapshot_id"));
    for (const auto& [key, entry] : snapshot.entries) {
        ZARN_TRY(require_utf8(entry.logical_path, "logical_path"));
        ZARN_TRY(require_utf8(entry.sha256, "sha256"));
        ZARN_TRY(require_utf8(entry.symlink_target, "symlink_target"));
    }
    for (const LookupGuard& guard : snapshot.lookup_guards) {
        ZARN_TRY(require_utf8(guard.lookup_name, "lookup_name"));
        ZARN_TRY(require_utf8(guard.matched_sha256, "matched_sha256"));
    }
    return {};
}

std::string entry_json(const SnapshotEntry& entry) {
    return fmt::format(R"({{"logical_path":{},"sha256":{},"size":{},"symlink_target":{}}})",
                       Util::json_quote(entry.logical_path), Util::json_quote(entry.sha256), entry.size,
                       Util::json_quote(entry.symlink_target));
}

std::string guard_json(const LookupGuard& guard) {
    return fmt::format(R"({{"lookup_name":{},"matched_root_index":{},"matched_sha256":{}}})",
                       Util::json_quote(guard.lookup_name), guard.matched_root_index,
                       Util::json_quote(guard.matched_sha256));
}

}  // namespace

namespace Detail {

Result::Result<std::string> manifest_text(const InputSnapshot& snapshot) {
    ZARN_TRY(check_texts(snapshot));
    const auto entries = snapshot.entries | std::views::values;
    return fmt::format(
        R"({{"schema_version":1,"snapshot_id":{},"reproducibility_epoch":{},"entries":{},"lookup_guards":{}}})"
        "\n",
        Util::json_quote(snapshot.snapshot_id), snapshot.reproducibility_epoch, Util::json_array(entries, entry_json),
        Util::json_array(snapshot.lookup_guards, guard_json));
}

}  // namespace Detail

Result::Result<std::filesystem::path> write_snapshot_manifest(const InputSnapshot& snapshot,
                                                              const std::filesystem::path& store_root) {
    ZARN_TRY(require_snapshot_id(snapshot.snapshot_id));
    const std::string text = ZARN_TRY(Detail::manifest_text(snapshot));
    const std::filesystem::path directory = store_root / "manifests";
    (void)Detail::create_public_directories(directory);  // a failure shows as the write's own error
    std::filesystem::path path = directory / (snapshot.snapshot_id + ".json");
    ZARN_TRY(Platform::atomic_write_file(path, text, true, kManifestMode));
    (void)::chmod(path.c_str(), kManifestMode);  // the write's mode is cut by the umask; best effort
    return path;
}

}  // namespace Zarn::Build::Snapshot
