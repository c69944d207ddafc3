// Dependency and ImportedTarget: the declaration handles of a project's dependencies and of the
// targets they export, and the environment's per-option overrides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

namespace detail {
struct ProjectState;
}  // namespace detail

class ImportedTarget;
class Target;

// A dependency's build options, ordered by name bytewise.
using OptionMap = std::map<std::string, OptionValue>;

// A weak reference to the project state and the dependency's position in it; like Target, it
// never keeps its project alive and reports an expired project as std::logic_error. Every
// operation checks its arguments first, then the project and the position, then its refusal
// rule; a failed call changes nothing. A record takes one source (git, archive, path, package,
// pkgconfig, conan) and one builder (native_builder, cmake, meson; pkgconfig and conan bring
// their own, and package refuses cmake and meson). Usage:
//   project.dependency("zlib").git("https://example.org/zlib.git", Commit{sha}).cmake({{"SHARED", false}});
class Dependency {
  public:
    Dependency(std::weak_ptr<detail::ProjectState> state, std::uint64_t position) noexcept
        : state_(std::move(state)), position_(position) {}

    // The dependency's record; valid, and current, for as long as the project lives.
    [[nodiscard]] const DependencyRecord& record() const;

    // Sources; with a source already set they throw "dependency '<name>' already has a source
    // provider". The commit must be exactly 40 hex digits, the digest 64 (either case, kept as given).
    Dependency& git(std::string url, Commit commit);
    Dependency& archive(std::string url, std::string sha256);
    Dependency& path(std::string path);

    // Sources that also look at the builder; with either set they throw "dependency '<name>'
    // already has a source/provider". pkgconfig and conan set their own builder too.
    Dependency& package(std::string identifier, std::string version_range);
    Dependency& pkgconfig(std::string module_spec);
    Dependency& conan(std::string reference, OptionMap options = {});

    // Builders, replacing the options; with a builder already set (or, for cmake and meson, a
    // package source) they throw "contradictory builder for dependency '<name>'".
    Dependency& native_builder(OptionMap options = {});
    Dependency& cmake(OptionMap options = {});
    Dependency& meson(OptionMap options = {});

    // Recorded once, at its first place.
    Dependency& feature(std::string name);
    // The last call wins.
    Dependency& registry(std::string authority);
    Dependency& build_dependency(bool value = true);

    // A target the dependency exports, for Target::link. The name is not looked up.
    [[nodiscard]] ImportedTarget target(std::string exported_name) const;

  private:
    // Runs `change` on the record, with the project held alive for the duration of the call.
    template <typename Change>
    Dependency& update(Change&& change);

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

// The value of "QEL_DEP_OPTION_<name>" when it is set, even to the empty text; otherwise that of
// "QEL_DEP_OPTION_<NAME>" with only a-z upper-cased; otherwise the empty text. Reads the process
// environment: not to be called while another thread changes it.
[[nodiscard]] std::string dependency_option(std::string_view name);

}  // namespace Zarn::Build
