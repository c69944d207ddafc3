// Target: the chaining declaration handle of one target of a build project.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

class ImportedTarget;
class SourceSet;

namespace detail {
struct ProjectState;
}  // namespace detail

// A weak reference to the project state and the target's position in it: a handle never keeps
// its project alive, and copies address the same record. Every operation checks its arguments
// first (std::invalid_argument, "<label> must not be empty" and the like), then the project
// ("declaration handle's Project has expired", std::logic_error) and the position
// (std::out_of_range); a failed call changes nothing. Usage:
//   project.executable("app").cxx_standard(CxxStandard::cxx23).compile_option("-Wall").sources({"main.cpp"});
class Target {
  public:
    Target(std::weak_ptr<detail::ProjectState> state, std::uint64_t position) noexcept
        : state_(std::move(state)), position_(position) {}

    // The target's record; the reference stays valid, and shows later declarations, for as long
    // as the project lives.
    [[nodiscard]] const TargetRecord& record() const;

    // The target's own install rule; a second call replaces it. The destination may be empty.
    Target& install(std::string destination, std::string component);

    // Single values: the last call wins. Enumeration values are range-checked by their name function.
    Target& c_standard(CStandard standard);
    Target& cxx_standard(CxxStandard standard);
    Target& lto(LtoMode mode);
    // Enabling with a batch size of 0 throws "unity batch size must be positive".
    Target& unity_build(bool enabled, std::uint64_t batch_size);
    // Recorded once, at its first place; a mutually exclusive pair is refused.
    Target& sanitizer(Sanitizer sanitizer);
    Target& nondeterministic(bool value);
    Target& enabled(bool value);

    // Private and public options go to `compile_options` and `scoped_compile_options`, interface
    // options to the scoped list alone; without a visibility an option is private.
    Target& compile_option(std::string option);
    Target& compile_option(std::string option, Visibility visibility);
    Target& define(std::string define, Visibility visibility = Visibility::private_);
    Target& link_option(std::string option, Visibility visibility = Visibility::private_);
    Target& include_directory(std::string path, Visibility visibility = Visibility::private_);
    Target& system_include_directory(std::string path, Visibility visibility = Visibility::private_);
    Target& per_file_option(std::string source_path, std::string option);

    // One value per key, the last one wins; the value may be empty.
    Target& env(std::string key, std::string value);
    // Replaces the command line; only the list and its first element must not be empty.
    Target& command(std::vector<std::string> argv);
    Target& working_directory(std::string path);
    // Every path is checked before the first is appended.
    Target& inputs(std::vector<std::string> paths);
    Target& outputs(std::vector<std::string> paths);
    Target& precompiled_header(std::string path);

    Target& fixture_setup(std::string fixture);
    Target& fixture_required(std::string fixture);
    Target& fixture_cleanup(std::string fixture);
    Target& label(std::string label);
    Target& resource(std::string resource);
    // Language and stage are recorded as given, unchecked.
    Target& shader(std::string path, ShaderLanguage language, ShaderStage stage);

    // Appends copies of the set's records; `module_sources` turns plain files into module interfaces.
    Target& sources(const SourceSet& set);
    Target& module_sources(const SourceSet& set);
    Target& header_unit(std::string path);
    // Asks for the conventional source layout; the flag is never cleared.
    Target& conventional_sources();

    // Records the other target's name in `prerequisites`, once. Throws "cannot depend on a target
    // from another Project" for a handle of another project.
    Target& depends_on(const Target& other);
    // Appends a link to another target of the project, or to a target a dependency exports;
    // repeats are kept. Throws "cannot link a target from another Project" ("an imported target"
    // for the second form) before the visibility is checked. A target may name itself.
    Target& link(const Target& other, Visibility visibility);
    Target& link(const ImportedTarget& imported, Visibility visibility);

  private:
    // Runs `change` on the record, with the project held alive for the duration of the call.
    template <typename Change>
    Target& update(Change&& change);

    std::weak_ptr<detail::ProjectState> state_;
    std::uint64_t position_;
};

}  // namespace Zarn::Build
