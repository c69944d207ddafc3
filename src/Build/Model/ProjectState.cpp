// The handles' common lookup in the shared project state, and the check of a new dependency's name.
#include "Build/Model/ProjectState.hpp"

#include <stdexcept>
#include <string>

#include "Build/Model/Checks.hpp"

namespace Zarn::Build::detail {

namespace {

// Turns what a handle keeps, a weak pointer and a position, into a live record or an exception.
// owner() locks the state first, then target_at() or dependency_at() checks the position through
// record_at(). The caller keeps the locked pointer while it uses the returned reference.
template <typename Record>
Record& record_at(std::deque<Record>& records, std::uint64_t position, const char* what) {
    if (position >= records.size()) throw std::out_of_range(what);
    return records[position];
}

}  // namespace

std::shared_ptr<ProjectState> owner(const std::weak_ptr<ProjectState>& state) {
    auto strong = state.lock();
    if (!strong) throw std::logic_error("declaration handle's Project has expired");
    return strong;
}

TargetRecord& target_at(ProjectState& state, std::uint64_t position) {
    return record_at(state.targets, position, "target position outside the project's targets");
}

DependencyRecord& dependency_at(ProjectState& state, std::uint64_t position) {
    return record_at(state.dependencies, position, "dependency position outside the project's dependencies");
}

void check_new_dependency(const ProjectState& state, std::string_view name) {
    require_text(name, "dependency name");
    // append_named() would not notice a duplicate, because inserting a present name into a set
    // does not throw, so the name must be refused before the append.
    if (state.dependency_names.contains(name)) {
        throw std::invalid_argument("duplicate dependency '" + std::string(name) + "'");
    }
}

}  // namespace Zarn::Build::detail
