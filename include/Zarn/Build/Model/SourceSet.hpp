// SourceSet: an ordered list of source records that a build script hands to its targets.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

// A free-standing value, independent of any project; handing it to a target copies its records.
// Nothing touches the file system: paths are not checked and a glob stays its pattern.
// Usage: app.sources({"main.cpp", "util.cpp"}).module_sources(SourceSet::glob("mod/*.cppm"));
class SourceSet {
  public:
    SourceSet() = default;

    // One `file` record per path, in order; an empty path throws "source path must not be empty".
    SourceSet(std::initializer_list<std::string_view> paths);

    // Sets of one record of each kind; an empty text throws "<label> must not be empty" with the
    // labels "source path", "glob pattern", "module interface path", "module partition path" and
    // "header unit path".
    [[nodiscard]] static SourceSet file(std::string path);
    [[nodiscard]] static SourceSet glob(std::string pattern);
    [[nodiscard]] static SourceSet module_interface(std::string path);
    [[nodiscard]] static SourceSet module_partition(std::string path);
    [[nodiscard]] static SourceSet header_unit(std::string path);

    [[nodiscard]] const std::vector<SourceRecord>& records() const noexcept { return records_; }

    friend bool operator==(const SourceSet&, const SourceSet&) = default;

  private:
    static SourceSet single(SourceKind kind, std::string path, std::string_view label);

    std::vector<SourceRecord> records_;
};

}  // namespace Zarn::Build
