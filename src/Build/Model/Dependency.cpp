// Dependency handles: their record.
#include "Zarn/Build/Model/Dependency.hpp"

#include "Build/Model/ProjectState.hpp"

namespace Zarn::Build {

const DependencyRecord& Dependency::record() const {
    const auto state = detail::owner(state_);
    return detail::dependency_at(*state, position_);
}

}  // namespace Zarn::Build
