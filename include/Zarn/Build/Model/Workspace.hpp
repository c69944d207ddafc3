// Workspace: the projects developed together, by name and directory, and their JSON document.
#pragma once

#include <string>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

// Members in declaration order, names unique (bytewise); paths are kept as given and may repeat.
// A member's build script reaches another member through Project::workspace_dependency. Usage:
//   Workspace workspace;
//   workspace.member("core", "libs/core").member("app", "apps/app");
//   std::string document = workspace.to_json();
class Workspace {
  public:
    // Throws "workspace member name must not be empty", "workspace member path must not be empty"
    // and "duplicate workspace member '<name>'"; a refused member changes nothing.
    Workspace& member(std::string name, std::string path);

    [[nodiscard]] const std::vector<WorkspaceMember>& members() const noexcept { return members_; }

    // {"schema_version":1,"members":[{"name":..,"path":..},...]}, compact, without a trailing
    // newline. Throws "JSON string contains invalid UTF-8" for a name or path that is not UTF-8.
    [[nodiscard]] std::string to_json() const;

  private:
    std::vector<WorkspaceMember> members_;
};

}  // namespace Zarn::Build
