// The entry path policy: which paths may name an archive entry, alone and among the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

struct ValidatedPath {
    std::string path;                     // without the trailing slash of a directory
    std::vector<std::string> components;  // at least one, none empty
};

// True when `component` can be one path component: 1..max_bytes bytes, not "." or "..",
// and free of '/', '\\' and NUL.
[[nodiscard]] bool is_safe_single_component(std::string_view component, std::uint64_t max_bytes) noexcept;

// Accepts only relative, normal paths of safe components within the path limits. Control
// bytes CR and LF are refused with NUL and backslash, since paths end up in line-based
// inventories. Reads max_path_bytes, max_component_bytes and max_path_components only.
[[nodiscard]] Result::Result<ValidatedPath> validate_archive_path(std::string_view raw, bool is_directory,
                                                                  const ReadLimits& limits);

// Records the paths of one archive pass and refuses duplicates, files standing where a
// directory is needed, and metadata beyond its byte budget. A failed record is not rolled
// back: parent prefixes added before the failure stay known.
class PathTracker {
  public:
    explicit PathTracker(std::uint64_t budget);
    PathTracker(PathTracker&&) noexcept;
    PathTracker& operator=(PathTracker&&) noexcept;
    ~PathTracker();

    [[nodiscard]] Result::Result<void> record(const ValidatedPath& path, bool is_directory);

    [[nodiscard]] std::uint64_t used() const noexcept;
    // Whether `path` is a known directory (an entry or a parent of one).
    [[nodiscard]] bool knows_directory(std::string_view path) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Archive
