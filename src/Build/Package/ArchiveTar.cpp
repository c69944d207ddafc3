// Deterministic source tar archives through the archive engine's built-in writer, and the walk
// that turns a source directory into their entries.
#include "Zarn/Build/Package/ArchiveTar.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Zarn/Archive/Create.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package {

namespace {

namespace fs = std::filesystem;

// Any one of the three execute bits marks the entry executable, and the 0777 mask drops file type,
// setuid, setgid and sticky bits. A mode of 04755 therefore becomes 0755 with `executable` set.
Archive::CreateEntry create_entry_for(const ArchiveEntrySpec& spec) {
    Archive::CreateEntry entry;
    entry.path = spec.archive_path;
    entry.type = Archive::EntryType::File;
    entry.executable = (spec.mode & 0111U) != 0;
    entry.source_file = spec.source_path;
    entry.mode = spec.mode & 0777U;
    return entry;
}

// With owner and group fixed at 0 and the time given by the caller, the archive does not vary with
// who packs it or when. Two runs need the same `mtime` to give the same digest.
Archive::CreationOptions deterministic_options(std::int64_t mtime) {
    Archive::CreationOptions options;
    options.compression = Archive::Compression::None;
    options.deterministic = true;
    options.mtime = mtime;
    options.uid = 0;
    options.gid = 0;
    options.builtin_writer = true;
    return options;
}

// Compares the whole component exactly, so a longer name that merely contains an excluded one is
// kept.
bool is_excluded_name(const fs::path& component) {
    const std::string& text = component.native();
    return std::any_of(std::begin(kSourcePackageExclusions), std::end(kSourcePackageExclusions),
                       [&](const char* excluded) { return text == excluded; });
}

// Expects a path relative to the walk's root. With an absolute path, a source tree that lies below
// a directory of an excluded name would lose all its files.
bool has_excluded_component(const fs::path& relative) {
    return std::any_of(relative.begin(), relative.end(), is_excluded_name);
}

// The entry's type as the walk reports it, a link followed.
bool walks_as_directory(const fs::directory_entry& entry) {
    // A failed query counts as "not a directory", so it never ends the walk.
    std::error_code ignored;
    return entry.is_directory(ignored);
}

Result::Error walk_error(std::string_view what, const fs::path& path, int error_number) {
    return System::errno_error(fmt::format("create_source_package: {} '{}'", what, path.native()), error_number);
}

// Collects the specs of the regular files below `root`.
class SourceWalk {
  public:
    SourceWalk(fs::path root, std::optional<fs::path> output) : root_(std::move(root)), output_(std::move(output)) {}

    // Steps through the tree and lets `visit` decide about each entry. The order is whatever the
    // file system yields; create_deterministic_tar sorts the specs later.
    Result::Result<std::vector<ArchiveEntrySpec>> run() {
        std::error_code error;
        // Links to directories are not descended into, because the option that follows them is not
        // set.
        fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, error);
        if (error) return Result::failure(walk_error("cannot walk", root_, error.value()));
        std::vector<ArchiveEntrySpec> specs;
        for (const fs::recursive_directory_iterator end; it != end;) {
            const fs::directory_entry& entry = *it;
            ZARN_TRY(visit(entry, it, specs));
            // A copy is needed: `entry` refers to the iterator's current element, which the
            // increment replaces, and the error message names the last path that was reached.
            const fs::path last = entry.path();
            // Has to come after `visit`, because a request there to stay out of a directory takes
            // effect at the next increment.
            it.increment(error);
            if (error) return Result::failure(walk_error("cannot walk past", last, error.value()));
        }
        return specs;
    }

  private:
    // Adds at most one spec. Success without a spec means the entry was skipped; an error ends the
    // whole walk. The output and excluded names are tested first, so they are never examined with
    // lstat.
    Result::Result<void> visit(const fs::directory_entry& entry, fs::recursive_directory_iterator& it,
                               std::vector<ArchiveEntrySpec>& specs) {
        const fs::path& path = entry.path();
        // Works on the text alone, so links are not resolved: with root /src/app, the path
        // /src/app/lib/a.c gives lib/a.c.
        const fs::path relative = path.lexically_relative(root_);
        // The output may lie inside the source tree, and an archive left there by an earlier run
        // would otherwise be packed into the new one.
        if (is_output(path)) return {};
        if (has_excluded_component(relative)) {
            if (walks_as_directory(entry)) it.disable_recursion_pending();
            return {};
        }
        auto metadata = Platform::stat_lstat(path);
        if (!metadata) {
            const int error_number = metadata.error().system_error.value();
            // Lack of permission is skipped like a directory that cannot be opened.
            if (error_number == EACCES || error_number == EPERM) return {};
            return Result::failure(walk_error("cannot examine", path, error_number));
        }
        // A file that vanished since it was listed is dropped silently. Directories and links get
        // no spec either, so an empty directory leaves no trace in the archive.
        if (!metadata->exists || !metadata->is_regular) return {};
        // Modes are reduced to two values so that the umask of a checkout does not change the
        // digest: 0600 becomes 0644 and 0711 becomes 0755.
        specs.push_back(ArchiveEntrySpec{relative.lexically_normal().generic_string(), path,
                                         (metadata->mode & 0111U) != 0 ? 0755U : 0644U});
        return {};
    }

    bool is_output(const fs::path& path) const {
        if (!output_) return false;
        std::error_code error;
        // Resolving links also catches a link that leads to the output. A path that cannot be
        // resolved counts as a different file.
        const fs::path resolved = fs::weakly_canonical(path, error);
        return !error && resolved == *output_;
    }

    fs::path root_;
    std::optional<fs::path> output_;
};

}  // namespace

Result::Result<std::string> create_deterministic_tar(const fs::path& output, std::vector<ArchiveEntrySpec> specs,
                                                     std::int64_t mtime) {
    if (output.has_parent_path()) {
        std::error_code ignored;  // the engine's own open reports a parent that is missing
        fs::create_directories(output.parent_path(), ignored);
    }
    // Sorting makes the result independent of the caller's order. The comparison is by character
    // value without a locale, so "a-b" comes before "a/b".
    std::sort(specs.begin(), specs.end(),
              [](const ArchiveEntrySpec& a, const ArchiveEntrySpec& b) { return a.archive_path < b.archive_path; });
    std::vector<Archive::CreateEntry> entries;
    entries.reserve(specs.size());
    for (const ArchiveEntrySpec& spec : specs) entries.push_back(create_entry_for(spec));
    ZARN_TRY(Archive::create(output, entries, deterministic_options(mtime)));
    return Util::sha256_file_hex(output);
}

Result::Result<std::string> create_source_package(const fs::path& source_directory, const fs::path& output,
                                                  std::int64_t mtime) {
    std::error_code error;
    const fs::path root = fs::weakly_canonical(source_directory, error);
    // The directory test is needed as well, since weakly_canonical also succeeds for a path that
    // does not exist.
    if (error || !fs::is_directory(root, error)) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::NotFound,
            fmt::format("create_source_package: '{}' is not a directory", source_directory.native())));
    }
    std::optional<fs::path> resolved_output;
    // The output usually does not exist yet, which weakly_canonical accepts. If it cannot be
    // resolved, the walk runs without an output to skip.
    if (fs::path resolved = fs::weakly_canonical(output, error); !error) resolved_output = std::move(resolved);

    auto specs = ZARN_TRY(SourceWalk(root, resolved_output).run());
    return create_deterministic_tar(output, std::move(specs), mtime);
}

}  // namespace Zarn::Build::Package
