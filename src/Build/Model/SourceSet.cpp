// Source sets: checked lists of source records.
#include "Zarn/Build/Model/SourceSet.hpp"

#include <utility>

#include "Build/Model/Checks.hpp"

namespace Zarn::Build {

// Builds lists of source records whose paths have passed require_text(). The list constructor
// makes each entry a plain file, while the named factories go through single(), which gives a set
// of one record with the chosen kind.
SourceSet::SourceSet(std::initializer_list<std::string_view> paths) {
    // All paths are checked before the first record is made. An empty list passes and gives an
    // empty set.
    for (const std::string_view path : paths) detail::require_text(path, "source path");
    records_.reserve(paths.size());
    for (const std::string_view path : paths) records_.push_back({SourceKind::file, std::string(path)});
}

SourceSet SourceSet::single(SourceKind kind, std::string path, std::string_view label) {
    // The check must come before the move below, which gives the text away.
    detail::require_text(path, label);
    SourceSet set;
    set.records_.push_back({kind, std::move(path)});
    return set;
}

SourceSet SourceSet::file(std::string path) { return single(SourceKind::file, std::move(path), "source path"); }
SourceSet SourceSet::glob(std::string pattern) { return single(SourceKind::glob, std::move(pattern), "glob pattern"); }
SourceSet SourceSet::module_interface(std::string path) {
    return single(SourceKind::module_interface, std::move(path), "module interface path");
}
SourceSet SourceSet::module_partition(std::string path) {
    return single(SourceKind::module_partition, std::move(path), "module partition path");
}
SourceSet SourceSet::header_unit(std::string path) {
    return single(SourceKind::header_unit, std::move(path), "header unit path");
}

}  // namespace Zarn::Build
