// Entry path validation and the per-archive path tracker.
#include "Zarn/Archive/PathPolicy.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "Zarn/Archive/Error.hpp"

namespace Zarn::Archive {
namespace {

// Turns raw entry names into checked relative paths and remembers the accepted ones, so that names
// clashing within one archive are refused. Validation looks at one name alone and yields its path
// and components; a tracker then compares that result with what was recorded before it, so the
// order of entries matters. The tracker charges its records against a budget: an entry costs its
// path length plus 64, and a parent directory first seen through it costs its length plus 32.
constexpr std::uint64_t kEntryCharge = 64;
constexpr std::uint64_t kPrefixCharge = 32;

// format_text needs exactly one placeholder, for raw. fmt::runtime is there because a parameter
// cannot be checked as a format at compile time.
Result::Error policy_error(std::string_view format_text, std::string_view raw) {
    return make_archive_error(ArchiveErrorCode::PolicyViolation,
                              fmt::format(fmt::runtime(format_text), sanitize_diagnostic_path(raw)));
}

bool has_unsafe_characters(std::string_view path) {
    // The length 4 is needed because the set starts with a NUL: without it the view would be empty
    // and nothing would be found.
    return path.find_first_of(std::string_view("\0\\\n\r", 4)) != std::string_view::npos;
}

bool is_lexically_normal(std::string_view path) {
    const std::filesystem::path as_path(path);
    return !path.empty() && !as_path.has_root_directory() && !as_path.has_root_name() &&
           as_path.lexically_normal() == as_path;
}

// Adds `amount` to `used` unless it would pass `budget`.
bool charge(std::uint64_t& used, std::uint64_t budget, std::uint64_t amount) {
    // With a budget of 100 and 70 used, 30 more passes and 31 is refused. The subtraction cannot
    // wrap, as amount is at most budget by then.
    if (amount > budget || used > budget - amount) return false;
    used += amount;
    return true;
}

}  // namespace

bool is_safe_single_component(std::string_view component, std::uint64_t max_bytes) noexcept {
    if (component.empty() || component.size() > max_bytes) return false;
    if (component == "." || component == "..") return false;
    return component.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result::Result<ValidatedPath> validate_archive_path(std::string_view raw, bool is_directory, const ReadLimits& limits) {
    if (raw.empty()) {
        return Result::failure(make_archive_error(ArchiveErrorCode::PolicyViolation, "Archive: entry path is empty"));
    }
    if (raw.size() > limits.max_path_bytes) {
        return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                  fmt::format("Archive: entry path exceeds {} byte cap: '{}'",
                                                              limits.max_path_bytes, sanitize_diagnostic_path(raw))));
    }
    if (has_unsafe_characters(raw))
        return Result::failure(policy_error("Archive: unsafe characters in path '{}'", raw));

    std::string_view path = raw;
    // One trailing slash is accepted for a directory and dropped, so 'a/' and 'a' get the same key
    // in the tracker. '/' and 'a//' are refused, as dropping one slash would leave an empty path
    // or another trailing slash.
    if (path.back() == '/') {
        if (!is_directory) return Result::failure(policy_error("Archive: regular file path ends with '/': '{}'", raw));
        if (path.size() == 1 || path[path.size() - 2] == '/') {
            return Result::failure(policy_error("Archive: invalid directory path '{}'", raw));
        }
        path.remove_suffix(1);
    }
    if (path.front() == '/' || path.find("//") != std::string_view::npos) {
        return Result::failure(policy_error("Archive: absolute or non-normal path '{}'", raw));
    }

    ValidatedPath result{std::string(path), {}};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!is_safe_single_component(component, limits.max_component_bytes)) {
            return Result::failure(policy_error("Archive: unsafe path component in '{}'", raw));
        }
        // Tested before adding, so a limit of 2 accepts 'a/b' and refuses 'a/b/c' at its third
        // component.
        if (result.components.size() >= limits.max_path_components) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::LimitExceeded,
                                   fmt::format("Archive: path exceeds {} components: '{}'", limits.max_path_components,
                                               sanitize_diagnostic_path(raw))));
        }
        result.components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A final guard; the steps above already refuse everything it would.
    if (!is_lexically_normal(path)) return Result::failure(policy_error("Archive: non-normalized path '{}'", raw));
    return result;
}

// files and all_dirs never share a path. all_dirs also holds parents that had no entry of their
// own, explicit_dirs only directories that had one. After file 'a/b', directory 'a' is known but
// not explicit, so an entry for it is still accepted once, whereas a file 'a' is refused.
struct PathTracker::Impl {
    std::uint64_t budget = 0;
    std::uint64_t used = 0;
    std::set<std::string, std::less<>> files;
    std::set<std::string, std::less<>> explicit_dirs;
    std::set<std::string, std::less<>> all_dirs;
};

PathTracker::PathTracker(std::uint64_t budget) : impl_(std::make_unique<Impl>()) { impl_->budget = budget; }
PathTracker::PathTracker(PathTracker&&) noexcept = default;
PathTracker& PathTracker::operator=(PathTracker&&) noexcept = default;
PathTracker::~PathTracker() = default;

std::uint64_t PathTracker::used() const noexcept { return impl_ ? impl_->used : 0; }

bool PathTracker::knows_directory(std::string_view path) const { return impl_ && impl_->all_dirs.contains(path); }

Result::Result<void> PathTracker::record(const ValidatedPath& validated, bool is_directory) {
    // Unlike the two queries above, this needs a tracker that has not been moved from.
    Impl& state = *impl_;
    const std::string& path = validated.path;
    const std::uint64_t entry_charge = path.size() + kEntryCharge;
    // A sum below the flat charge means that the addition wrapped round.
    if (entry_charge < kEntryCharge || entry_charge > state.budget || state.used > state.budget - entry_charge) {
        return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                  "Archive: aggregate path/inventory metadata exceeds limit"));
    }
    if (state.files.contains(path) || state.explicit_dirs.contains(path)) {
        return Result::failure(policy_error("Archive: duplicate entry path '{}'", path));
    }
    if (!is_directory && state.all_dirs.contains(path)) {
        return Result::failure(policy_error("Archive: file conflicts with existing directory '{}'", path));
    }

    std::string prefix;
    // Visits the parents but not the path itself: 'a/b/c' gives 'a' and 'a/b'.
    for (std::size_t i = 0; i + 1 < validated.components.size(); ++i) {
        if (i > 0) prefix.push_back('/');
        prefix.append(validated.components[i]);
        if (state.files.contains(prefix))
            return Result::failure(policy_error("Archive: file-as-parent conflict at '{}'", prefix));
        // A known parent costs nothing more. In a fresh tracker file 'a/b/c' costs 33 + 35 + 69 =
        // 137, and 'a/b/d' after it only 69.
        if (!state.all_dirs.insert(prefix).second) continue;
        if (!charge(state.used, state.budget, prefix.size() + kPrefixCharge)) {
            return Result::failure(
                make_archive_error(ArchiveErrorCode::LimitExceeded, "Archive: aggregate metadata exceeds limit"));
        }
    }

    state.used += entry_charge;
    if (is_directory) {
        state.explicit_dirs.insert(path);
        state.all_dirs.insert(path);
    } else {
        state.files.insert(path);
    }
    return {};
}

}  // namespace Zarn::Archive
