// Project: construction from a checked context, targets and project-level install rules.
#include "Zarn/Build/Model/Project.hpp"

#include <stdexcept>
#include <utility>

#include "Build/Model/Checks.hpp"
#include "Build/Model/ProjectState.hpp"

namespace Zarn::Build {

namespace {

// The context is checked before it is moved, so a refused context is left to the caller intact.
std::shared_ptr<detail::ProjectState> checked_state(ProfileContext context) {
    detail::check_context(context);
    // The state is shared: the project keeps this pointer and hands it to the target and
    // dependency handles it creates, so they all work on the same records.
    return std::make_shared<detail::ProjectState>(std::move(context));
}

}  // namespace

Project::Project(ProfileContext context) : state_(checked_state(std::move(context))) {}

Project::~Project() = default;

// The accessors return references into the shared state, not snapshots, so targets or rules added
// later are visible through them.
const ProfileContext& Project::context() const noexcept { return state_->context; }
const std::deque<TargetRecord>& Project::targets() const noexcept { return state_->targets; }
const std::deque<DependencyRecord>& Project::dependencies() const noexcept { return state_->dependencies; }
const std::vector<std::string>& Project::dependency_files() const noexcept { return state_->dependency_files; }
const std::vector<InstallRule>& Project::install_rules() const noexcept { return state_->install_rules; }

Target Project::add_target(std::string name, TargetKind kind) {
    detail::require_text(name, "target name");
    // One name set covers all target kinds, so a test and an executable cannot share a name. The
    // check comes before the name is moved, which also keeps it usable in the message.
    if (state_->target_names.contains(name)) throw std::invalid_argument("duplicate target '" + name + "'");
    TargetRecord fresh;
    fresh.name = std::move(name);
    fresh.kind = kind;
    // The handle gets the position of the new record rather than the record itself, so further
    // settings go through the shared state.
    return Target(state_, detail::append_named(state_->targets, state_->target_names, std::move(fresh)));
}

Target Project::executable(std::string name) { return add_target(std::move(name), TargetKind::executable); }
Target Project::static_library(std::string name) { return add_target(std::move(name), TargetKind::static_library); }
Target Project::shared_library(std::string name) { return add_target(std::move(name), TargetKind::shared_library); }
Target Project::header_only_library(std::string name) { return add_target(std::move(name), TargetKind::header_only); }
Target Project::object_library(std::string name) { return add_target(std::move(name), TargetKind::object_library); }
Target Project::custom_action(std::string name) { return add_target(std::move(name), TargetKind::custom_action); }
// Recorded with the same kind as custom_action, so the kind does not tell the two apart
// afterwards.
Target Project::shader_bundle(std::string name) { return add_target(std::move(name), TargetKind::custom_action); }
Target Project::test(std::string name) { return add_target(std::move(name), TargetKind::test); }

Dependency Project::dependency(std::string name) {
    // Has to run before the name is moved into the new record below.
    detail::check_new_dependency(*state_, name);
    DependencyRecord fresh;
    fresh.name = std::move(name);
    // Only the name is filled in here; source, builder and features come from later calls on the
    // returned handle.
    return Dependency(state_, detail::append_named(state_->dependencies, state_->dependency_names, std::move(fresh)));
}

// Only notes the path: the file is not opened here, and the same path given twice is stored twice.
void Project::dependencies_file(std::string path) {
    detail::require_text(path, "dependencies manifest path");
    state_->dependency_files.push_back(std::move(path));
}

void Project::install_directory(std::string source_directory, std::string destination, std::string component) {
    detail::require_text(source_directory, "install source directory");
    detail::require_text(destination, "install destination");
    detail::require_text(component, "install component");
    // The closing true marks a directory rule; install_file stores the same fields with false.
    // Neither looks at the disk, and rules are kept in call order with repeats.
    state_->install_rules.push_back(
        {{}, std::move(source_directory), std::move(destination), std::move(component), true});
}

void Project::install_file(std::string source_path, std::string destination, std::string component) {
    detail::require_text(source_path, "install source path");
    detail::require_text(destination, "install destination");
    detail::require_text(component, "install component");
    state_->install_rules.push_back({{}, std::move(source_path), std::move(destination), std::move(component), false});
}

// Does not touch the project's state, so the returned set belongs to no target until the caller
// uses it.
SourceSet Project::glob(std::string pattern) const { return SourceSet::glob(std::move(pattern)); }

}  // namespace Zarn::Build
