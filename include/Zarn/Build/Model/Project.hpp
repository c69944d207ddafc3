// Project: a build script's project, owning every declared record and handing out the handles
// that declare them.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Zarn/Build/Model/Dependency.hpp"
#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Model/SourceSet.hpp"
#include "Zarn/Build/Model/Target.hpp"

namespace Zarn::Build {

namespace detail {
struct ProjectState;
}  // namespace detail

// The one owner of the project state; handles refer to it weakly and expire with it. Records are
// never removed or moved: targets() and dependencies() are containers whose elements stay in
// place as they grow, so references from them and from record() last as long as the project.
// Copies share the same state (a move copies too, so no handle or copy is left without one).
// Usage:
//   Project project(default_profiles().resolve("debug", CompilerFamily::gcc, "linux", "x86_64"));
//   project.static_library("core").sources({"core.cpp"});
//   project.install_file("README", "share/doc", "docs");
class Project {
  public:
    // Checks the context (profile name, compiler family, OS, architecture, options, defines,
    // sanitizers) and throws std::invalid_argument at the first failure.
    explicit Project(ProfileContext context);
    Project(const Project&) = default;
    Project& operator=(const Project&) = default;
    ~Project();

    [[nodiscard]] const ProfileContext& context() const noexcept;
    [[nodiscard]] const std::deque<TargetRecord>& targets() const noexcept;
    [[nodiscard]] const std::deque<DependencyRecord>& dependencies() const noexcept;
    [[nodiscard]] const std::vector<std::string>& dependency_files() const noexcept;
    // The project-level install rules; a target's own rule is in its record.
    [[nodiscard]] const std::vector<InstallRule>& install_rules() const noexcept;

    // A new target with every setting at its default. Throws "target name must not be empty" and
    // "duplicate target '<name>'" (names compare bytewise: "App" and "app" are two targets). The
    // kind is stored unchecked.
    Target add_target(std::string name, TargetKind kind);
    Target executable(std::string name);
    Target static_library(std::string name);
    Target shared_library(std::string name);
    Target header_only_library(std::string name);
    Target object_library(std::string name);
    Target custom_action(std::string name);
    Target shader_bundle(std::string name);  // a custom action: there is no kind of its own
    Target test(std::string name);

    // Project-level install rules, kept in declaration order, repeats included; no text may be empty.
    void install_directory(std::string source_directory, std::string destination, std::string component);
    void install_file(std::string source_path, std::string destination, std::string component);

    // A new dependency with no source and no builder yet. Throws "dependency name must not be
    // empty" and "duplicate dependency '<name>'" (bytewise, as target names).
    Dependency dependency(std::string name);
    // A dependency on a member of the enclosing workspace: a path dependency built natively, whose
    // path is the value of "QEL_WORKSPACE_MEMBER_<name>" (the name exactly as given). Throws what
    // dependency(name) throws, then "workspace member '<name>' is not provided by the enclosing
    // workspace" when the variable is unset or empty; a failed call declares nothing, so the name
    // can be declared once the variable is set.
    Dependency workspace_dependency(std::string name);
    // Records the path of a dependency manifest; repeats are kept. The path must not be empty.
    void dependencies_file(std::string path);

    // The project description document: compact JSON, "schema_version" 1, the profile, every
    // target, dependency, manifest path and install rule in declaration order, no trailing
    // newline. Throws std::invalid_argument for a dependency without a source ("dependency
    // '<name>' has no source provider"), for a text that is not UTF-8 ("JSON string contains
    // invalid UTF-8") and for an enumeration value outside its range; targets are written first.
    [[nodiscard]] std::string to_json() const;

    // The same set as SourceSet::glob(pattern); the project is neither read nor changed.
    [[nodiscard]] SourceSet glob(std::string pattern) const;

  private:
    std::shared_ptr<detail::ProjectState> state_;
};

}  // namespace Zarn::Build
