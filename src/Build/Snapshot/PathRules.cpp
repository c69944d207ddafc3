// The path rules that capture and freshness share: logical paths, excluded names, sorted listings and
// name lookups over ordered search directories.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Snapshot::Detail {

namespace fs = std::filesystem;

namespace {

// Decides how paths are named, which directory entries count, and which file a name refers to.
// Listings drop excluded names and come back sorted, so the same directory content gives the same
// list. A lookup walks the search directories in order and records the first regular file found,
// by index and SHA-256.
constexpr std::string_view kEnvName = ".env";
// The trailing dot matters: ".env.local" is matched, ".environment" is not.
constexpr std::string_view kEnvPrefix = ".env.";
constexpr std::string_view kEnvExample = ".env.example";

bool is_secret_name(std::string_view name) {
    return name == kEnvName || name.starts_with(kEnvPrefix) || name.ends_with(".pem") || name.ends_with(".key");
}

// Closes the stream (and with it the descriptor) when the listing ends, however it ends.
struct DirStreamCloser {
    void operator()(DIR* stream) const noexcept { (void)::closedir(stream); }  // read-only: nothing to lose
};

}  // namespace

// Purely textual, with no disk access: "a/./b/../c" gives "a/c", and the root itself, ".", gives
// an empty string.
std::string normalize_logical(const fs::path& relative) {
    std::string text = relative.lexically_normal().generic_string();
    if (text == ".") return {};
    if (text.starts_with("./")) text.erase(0, 2);
    return text;
}

bool is_excluded_name(std::string_view name, const std::vector<std::string>& excluded_names) {
    // Must come first, since ".env.example" also begins with the secret prefix and would be
    // dropped by the next test.
    if (name == kEnvExample) return false;  // the documented template of the secrets, kept even when listed
    if (is_secret_name(name)) return true;
    return std::ranges::find(excluded_names, name) != excluded_names.end();
}

Result::Result<std::vector<std::string>> read_sorted_dir_entries(const fs::path& directory,
                                                                 const std::vector<std::string>& excluded_names) {
    System::OwnedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the message may change errno.
        const int error_number = errno;
        return Result::failure(
            System::errno_error(fmt::format("snapshot: cannot open directory '{}'", directory.native()), error_number));
    }
    // On failure fdopendir leaves the descriptor with fd, which closes it; release is called only
    // after success, so it is never closed twice.
    std::unique_ptr<DIR, DirStreamCloser> stream(::fdopendir(fd.get()));
    if (!stream) {
        const int error_number = errno;
        return Result::failure(
            System::errno_error(fmt::format("snapshot: fdopendir failed for '{}'", directory.native()), error_number));
    }
    (void)fd.release();  // the stream owns the descriptor now

    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        // A view into the stream's buffer, which the next readdir may overwrite; names takes its
        // own copy.
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !is_excluded_name(name, excluded_names)) names.emplace_back(name);
    }
    if (const int error_number = errno; error_number != 0) {
        return Result::failure(
            System::errno_error(fmt::format("snapshot: readdir failed for '{}'", directory.native()), error_number));
    }
    // readdir promises no order. This one goes by byte value, so "B" comes before "a".
    std::ranges::sort(names);
    return names;
}

Result::Result<LookupGuard> evaluate_one_guard(const fs::path& project_root, const std::vector<fs::path>& extra_roots,
                                               const std::vector<std::string>& search_dirs, const std::string& name) {
    LookupGuard guard;
    guard.search_dirs = search_dirs;
    guard.lookup_name = name;
    for (std::size_t index = 0; index < search_dirs.size(); ++index) {
        const fs::path base(search_dirs[index]);
        // A relative search directory is taken from the project root, an absolute one as it
        // stands.
        const fs::path candidate = (base.is_absolute() ? base : project_root / base) / name;
        const Platform::FileMetadata seen = ZARN_TRY(Platform::stat_lstat(candidate));
        if (!seen.exists) continue;
        // A failure here ends the whole lookup with an error instead of moving on to the next
        // directory.
        const fs::path resolved = ZARN_TRY(Platform::resolve_confined_path(project_root, candidate, extra_roots));
        const Platform::FileMetadata target = ZARN_TRY(Platform::stat_lstat(resolved));
        // A directory or other special file of that name does not stop the search.
        if (!target.exists || !target.is_regular) continue;
        guard.matched_sha256 = ZARN_TRY(Util::sha256_file_hex(resolved));
        // With search directories "include" and "src" and the file only in "src", the index is 1.
        guard.matched_root_index = static_cast<std::int32_t>(index);
        return guard;
    }
    // No match is a success: the guard keeps its default match fields, so a file that appears
    // later can be noticed.
    return guard;
}

}  // namespace Zarn::Build::Snapshot::Detail
