// Target links and prerequisites: references to other targets of the same project.
#include <algorithm>
#include <stdexcept>

#include "Build/Model/ProjectState.hpp"
#include "Zarn/Build/Model/Dependency.hpp"
#include "Zarn/Build/Model/Target.hpp"

namespace Zarn::Build {

namespace {

// Both handles' projects, this one first, held for the call; std::invalid_argument `foreign`
// when they are not the same project.
std::shared_ptr<detail::ProjectState> shared_owner(const std::weak_ptr<detail::ProjectState>& own,
                                                   const std::weak_ptr<detail::ProjectState>& other,
                                                   const char* foreign) {
    // This handle is locked first, so when both projects have expired the error is raised for this
    // one.
    auto state = detail::owner(own);
    // Shared pointers compare by address, so two projects with equal contents still count as
    // different. Once they are equal, holding one of them is enough.
    if (detail::owner(other) != state) throw std::invalid_argument(foreign);
    return state;
}

}  // namespace

Target& Target::depends_on(const Target& other) {
    const auto state = shared_owner(state_, other.state_, "cannot depend on a target from another Project");
    auto& prerequisites = detail::target_at(*state, position_).prerequisites;
    const std::string& name = detail::target_at(*state, other.position_).name;
    // The name is stored, not the handle, and a repeated prerequisite is dropped: depending twice
    // on "core" leaves one entry.
    if (std::ranges::find(prerequisites, name) == prerequisites.end()) prerequisites.push_back(name);
    return *this;
}

Target& Target::link(const Target& other, Visibility visibility) {
    const auto state = shared_owner(state_, other.state_, "cannot link a target from another Project");
    (void)visibility_name(visibility);  // the range check
    auto& links = detail::target_at(*state, position_).links;
    const std::string& name = detail::target_at(*state, other.position_).name;
    // Unlike prerequisites, links are not compared with those already there, so linking a target
    // twice gives two records. The dependency field stays empty for a local link.
    links.push_back({LinkKind::local, name, {}, visibility});
    return *this;
}

Target& Target::link(const ImportedTarget& imported, Visibility visibility) {
    const auto state = shared_owner(state_, imported.state_, "cannot link an imported target from another Project");
    (void)visibility_name(visibility);
    auto& links = detail::target_at(*state, position_).links;
    // The imported handle's position counts in the dependency list, not in the target list.
    const std::string& dependency = detail::dependency_at(*state, imported.dependency_position_).name;
    links.push_back({LinkKind::imported, imported.exported_name_, dependency, visibility});
    return *this;
}

}  // namespace Zarn::Build
