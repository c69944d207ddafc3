// Safe tar extraction: staged extraction beside the destination, then publication by an atomic
// no-replace rename, with an earlier destination set aside until the new tree is in place.
#include "Zarn/Build/Package/ArchiveExtract.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/Archive/StagedExtraction.hpp"
#include "Zarn/Archive/StagedTree.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxNameBytes = 255;
constexpr std::string_view kAsideTag = ".zarn_old_";
constexpr int kAsideAttempts = 32;

Archive::StagedExtractionOptions extraction_options(const ArchiveLimits& limits, ExtractDurability durability,
                                                    const BeforeWriting& before_writing) {
    Archive::StagedExtractionOptions options;
    options.before_writing = before_writing;
    options.limits.max_entries = limits.max_entries;
    options.limits.allow_zero_entries = false;
    options.limits.max_file_bytes = limits.max_file_bytes;
    options.limits.max_total_bytes = limits.max_total_bytes;
    options.limits.max_compressed_bytes = 1073741824;
    options.limits.max_metadata_bytes = 8388608;
    options.limits.io_chunk_bytes = 65536;
    options.limits.max_path_bytes = 4096;
    options.limits.max_component_bytes = 255;
    options.limits.max_path_components = 64;
    options.preserve_exec = true;
    options.durable = durability == ExtractDurability::Durable;
    return options;
}

ArchiveExtractionStats stats_of(const Archive::StagedTree& tree) {
    ArchiveExtractionStats stats;
    stats.entries = tree.entries();
    stats.bytes = tree.bytes();
    for (const Archive::EntryInfo& entry : tree.inventory()) {
        if (entry.type == Archive::EntryType::File) stats.files.emplace_back(entry.path);
    }
    return stats;
}

// ".<name>.zarn_old_<16 hex>", the name cut so that the whole stays one valid component.
std::string aside_name(std::string_view name) {
    const std::size_t room = kMaxNameBytes - 1 - kAsideTag.size() - 16;
    return fmt::format(".{}{}{:016x}", name.substr(0, room), kAsideTag, FileSystem::detail::next_temp_entropy());
}

// Renames the existing destination to a fresh hidden sibling. Nothing when that fails: the
// destination then stays in place and publication reports it.
std::optional<std::string> set_aside(int parent_fd, const std::string& name) {
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        std::string hidden = aside_name(name);
        if (::renameat2(parent_fd, name.c_str(), parent_fd, hidden.c_str(), RENAME_NOREPLACE) == 0) return hidden;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool is_absent(int parent_fd, const std::string& name) {
    struct stat info {};
    return ::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Puts the earlier destination back after a failed publication, never over something that has
// appeared there since; a copy that cannot go back is kept under its hidden name.
void restore(int parent_fd, const std::string& hidden, const std::string& name) {
    int status = ::renameat2(parent_fd, hidden.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE);
    if (status != 0 && (errno == EINVAL || errno == ENOSYS) && is_absent(parent_fd, name)) {
        status = ::renameat(parent_fd, hidden.c_str(), parent_fd, name.c_str());
    }
    if (status != 0) {
        const int error_number = errno;
        Log::log_nothrow(Log::Level::Warning, "Archive", "extract_safe_tar: earlier destination kept as '{}': {}",
                         Archive::sanitize_diagnostic_path(hidden),
                         std::error_code(error_number, std::generic_category()).message());
    }
}

// Removes the set-aside copy without following links; a failure leaves it behind, harmlessly.
void remove_aside(int parent_fd, const std::string& hidden) {
    struct stat info {};
    if (::fstatat(parent_fd, hidden.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        (void)Archive::remove_directory_tree(parent_fd, hidden);
    } else {
        (void)::unlinkat(parent_fd, hidden.c_str(), 0);
    }
}

// extract_safe_tar of the archive that `stage` unpacks into a stage inside the parent it is given.
template <typename Stage>
Result::Result<ArchiveExtractionStats> extract_and_publish(const fs::path& destination, Stage&& stage) {
    // Checked before anything exists or moves, with the rule publication applies.
    const std::string name = destination.filename().native();
    if (!Archive::is_safe_single_component(name, kMaxNameBytes)) {
        return Result::failure(Archive::make_archive_error(
            Archive::ArchiveErrorCode::InvalidArgument,
            "Archive::StagedTree::publish: new_child_name must be a safe immediate directory name"));
    }
    const fs::path parent = FileSystem::detail::parent_or_dot(destination);
    std::error_code created;
    fs::create_directories(parent, created);
    if (created) {
        return Result::failure(System::errno_error(
            fmt::format("extract_safe_tar: failed creating parent '{}'", parent.native()), created.value()));
    }

    Archive::StagedTree tree = ZARN_TRY(stage(parent));
    ArchiveExtractionStats stats = stats_of(tree);

    const System::OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) {
        return Result::failure(
            System::errno_error(fmt::format("extract_safe_tar: cannot open parent '{}'", parent.native()), errno));
    }
    // A link is followed here, so a dangling one stays and publication refuses it.
    struct stat existing {};
    std::optional<std::string> aside;
    if (::fstatat(parent_fd.get(), name.c_str(), &existing, 0) == 0) aside = set_aside(parent_fd.get(), name);

    auto published = tree.publish(name);
    if (!published) {
        if (aside) restore(parent_fd.get(), *aside, name);
        return Result::failure(std::move(published).error());
    }
    if (aside) remove_aside(parent_fd.get(), *aside);
    return stats;
}

}  // namespace

Result::Result<ArchiveExtractionStats> extract_safe_tar(const fs::path& archive, const fs::path& destination,
                                                        const ArchiveLimits& limits, ExtractDurability durability,
                                                        const BeforeWriting& before_writing) {
    return extract_and_publish(destination, [&](const fs::path& parent) {
        return Archive::extract_staged(archive, parent, extraction_options(limits, durability, before_writing));
    });
}

Result::Result<ArchiveExtractionStats> extract_safe_tar(Archive::ByteSource& source, const fs::path& destination,
                                                        const ArchiveLimits& limits, ExtractDurability durability,
                                                        const BeforeWriting& before_writing) {
    return extract_and_publish(destination, [&](const fs::path& parent) {
        return Archive::extract_staged(source, parent, extraction_options(limits, durability, before_writing));
    });
}

}  // namespace Zarn::Build::Package
