// Workspaces: their members and document, and a project's dependency on another member.
#include "Zarn/Build/Model/Workspace.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Build/Model/Checks.hpp"
#include "Build/Model/Environment.hpp"
#include "Build/Model/ProjectState.hpp"
#include "Zarn/Build/Model/Project.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build {

Workspace& Workspace::member(std::string name, std::string path) {
    detail::require_text(name, "workspace member name");
    detail::require_text(path, "workspace member path");
    if (std::ranges::find(members_, name, &WorkspaceMember::name) != members_.end()) {
        throw std::invalid_argument("duplicate workspace member '" + name + "'");
    }
    members_.push_back({std::move(name), std::move(path)});
    return *this;
}

std::string Workspace::to_json() const {
    const auto member_json = [](const WorkspaceMember& member) {
        return Util::JsonObject().add("name", member.name).add("path", member.path).str();
    };
    return Util::JsonObject().add("schema_version", 1).add_array("members", members_, member_json).str();
}

// Everything is checked, and the environment read, before the record is appended: a member the
// workspace does not provide leaves no half-declared dependency behind.
Dependency Project::workspace_dependency(std::string name) {
    detail::check_new_dependency(*state_, name);
    auto location = detail::environment_value("QEL_WORKSPACE_MEMBER_" + name);
    if (!location || location->empty()) {
        throw std::invalid_argument("workspace member '" + name + "' is not provided by the enclosing workspace");
    }
    DependencyRecord record;
    record.kind = DependencySourceKind::path;
    record.location = std::move(*location);
    record.builder = "native";
    record.options.emplace("qel.workspace.member", OptionValue(std::in_place_index<0>, name));
    record.name = std::move(name);
    return Dependency(state_, detail::append_named(state_->dependencies, state_->dependency_names, std::move(record)));
}

}  // namespace Zarn::Build
