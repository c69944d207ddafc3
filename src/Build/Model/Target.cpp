// Target handles: their record and their own install rule.
#include "Zarn/Build/Model/Target.hpp"

#include "Build/Model/Checks.hpp"
#include "Build/Model/ProjectState.hpp"

namespace Zarn::Build {

// Reads a target's record and sets its install rule; the reference outlives the lock taken here,
// so it is valid only while the project's state lives.
const TargetRecord& Target::record() const {
    const auto state = detail::owner(state_);
    return detail::target_at(*state, position_);
}

Target& Target::install(std::string destination, std::string component) {
    detail::require_text(component, "install component");
    return update([&](TargetRecord& target) {
        // A second call replaces the earlier rule.
        target.install_rule = InstallRule{target.name, {}, std::move(destination), std::move(component), false};
    });
}

}  // namespace Zarn::Build
