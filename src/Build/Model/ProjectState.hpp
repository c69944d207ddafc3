// The state a project shares with its declaration handles, and the handles' common lookup.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Model/Target.hpp"

namespace Zarn::Build::detail {

// Records live in deques so that they never move as the lists grow: references handed out by
// record() and the accessors stay valid for the project's life.
struct ProjectState {
    explicit ProjectState(ProfileContext checked_context) : context(std::move(checked_context)) {}
    // The name index holds views of the records' names, so the state is never copied.
    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;

    ProfileContext context;
    std::deque<TargetRecord> targets;
    std::deque<DependencyRecord> dependencies;
    std::vector<std::string> dependency_files;
    std::vector<InstallRule> install_rules;
    // Every target's and every dependency's name, viewing the record's own text (which never
    // moves or changes).
    std::unordered_set<std::string_view> target_names;
    std::unordered_set<std::string_view> dependency_names;
};

// A strong reference for the duration of one operation, or std::logic_error "declaration
// handle's Project has expired".
[[nodiscard]] std::shared_ptr<ProjectState> owner(const std::weak_ptr<ProjectState>& state);

// The record at a handle's position; std::out_of_range outside the list.
[[nodiscard]] TargetRecord& target_at(ProjectState& state, std::uint64_t position);
[[nodiscard]] DependencyRecord& dependency_at(ProjectState& state, std::uint64_t position);

// Throws "dependency name must not be empty" and "duplicate dependency '<name>'".
void check_new_dependency(const ProjectState& state, std::string_view name);

// Appends a record whose name the caller found unused and indexes the name; when either step
// fails, neither list changes. Returns the record's position.
template <typename Record>
std::uint64_t append_named(std::deque<Record>& records, std::unordered_set<std::string_view>& names, Record record) {
    const std::uint64_t position = records.size();
    const auto& appended = records.emplace_back(std::move(record));
    try {
        names.insert(appended.name);
    } catch (...) {
        records.pop_back();
        throw;
    }
    return position;
}

// Appends every item or, when memory runs out, none: the room is made before the first move.
template <typename Item>
void append_all(std::vector<Item>& list, std::vector<Item> items) {
    list.reserve(list.size() + items.size());
    for (auto& item : items) list.push_back(std::move(item));
}

}  // namespace Zarn::Build::detail

namespace Zarn::Build {

// The steps every target operation takes after its argument checks: hold the project, find the
// record, change it, hand the same handle back.
template <typename Change>
Target& Target::update(Change&& change) {
    const auto state = detail::owner(state_);
    change(detail::target_at(*state, position_));
    return *this;
}

}  // namespace Zarn::Build
