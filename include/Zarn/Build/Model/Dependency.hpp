// Dependency and ImportedTarget: the declaration handles of a project's dependencies and of the
// targets they export.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

namespace detail {
struct ProjectState;
}

class Target;

// A weak reference to the project state and the dependency's position in it; like Target, it
// never keeps its project alive and reports an expired project as std::logic_error.
class Dependency {
public:
    Dependency(std::weak_ptr<detail::ProjectState> state, std::uint64_t position) noexcept
        : state_(std::move(state)), position_(position) {}

    // The dependency's record; valid, and current, for as long as the project lives.
    [[nodiscard]] const DependencyRecord& record() const;

private:
    std::weak_ptr<detail::ProjectState> state_;
    std::uint64_t position_;
};

// A target that a dependency exports, named by the dependency's position and the exported name.
// It has no operations of its own: Target::link reads it.
class ImportedTarget {
public:
    ImportedTarget(std::weak_ptr<detail::ProjectState> state, std::uint64_t dependency_position,
                   std::string exported_name) noexcept
        : state_(std::move(state)),
          dependency_position_(dependency_position),
          exported_name_(std::move(exported_name)) {}

private:
    friend class Target;

    std::weak_ptr<detail::ProjectState> state_;
    std::uint64_t dependency_position_;
    std::string exported_name_;
};

}  // namespace Zarn::Build
