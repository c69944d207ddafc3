// Target settings: standards, options, defines, include directories, actions, tests and shaders.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Build/Model/Checks.hpp"
#include "Build/Model/ProjectState.hpp"
#include "Zarn/Build/Model/Target.hpp"

namespace Zarn::Build {

using detail::require_text;

// Changes the settings of a target's record through its handle. Arguments that have a rule are
// checked first, then update() locks the project, finds the record, applies the change and returns
// the same handle for chaining. A refused argument is therefore reported even when the project has
// expired, and leaves the record as it was. The sanitizer rule is the exception in order, as it
// needs the list already in the record. Single values are replaced by a later call, while lists
// grow.
Target& Target::c_standard(CStandard standard) {
    (void)c_standard_name(standard);  // the range check
    return update([&](TargetRecord& target) { target.c_standard = standard; });
}

Target& Target::cxx_standard(CxxStandard standard) {
    (void)cxx_standard_name(standard);
    return update([&](TargetRecord& target) { target.cxx_standard = standard; });
}

Target& Target::lto(LtoMode mode) {
    (void)lto_mode_name(mode);
    return update([&](TargetRecord& target) { target.lto = mode; });
}

Target& Target::unity_build(bool enabled, std::uint64_t batch_size) {
    // A batch size of 0 is refused only when unity builds are turned on; unity_build(false, 0) is
    // accepted and stores both values.
    if (enabled && batch_size == 0) throw std::invalid_argument("unity batch size must be positive");
    return update([&](TargetRecord& target) {
        target.unity_enabled = enabled;
        target.unity_batch_size = batch_size;
    });
}

Target& Target::sanitizer(Sanitizer value) {
    return update([&](TargetRecord& target) {
        // The rule is checked on the list as it would become, so a refused value leaves it as it was.
        auto candidate = target.sanitizers;
        // A value already present is not added again, so repeating a call leaves the list the
        // same.
        if (std::ranges::find(candidate, value) == candidate.end()) candidate.push_back(value);
        detail::validate_sanitizers(candidate);
        // Reached only when the check above did not throw; moving the vector in replaces the old
        // list in one step.
        target.sanitizers = std::move(candidate);
    });
}

Target& Target::nondeterministic(bool value) {
    return update([&](TargetRecord& target) { target.nondeterministic = value; });
}

Target& Target::enabled(bool value) {
    return update([&](TargetRecord& target) { target.enabled = value; });
}

// Private visibility means the option ends up in both compile option lists.
Target& Target::compile_option(std::string option) { return compile_option(std::move(option), Visibility::private_); }

Target& Target::compile_option(std::string option, Visibility visibility) {
    require_text(option, "compile option");
    (void)visibility_name(visibility);
    return update([&](TargetRecord& target) {
        // The option is copied here, not moved, because its text is needed again for the second
        // list.
        target.scoped_compile_options.push_back({option, visibility});
        // An interface option is for the target's users alone, not for its own compilation.
        if (visibility == Visibility::interface) return;
        try {
            target.compile_options.push_back(std::move(option));
        } catch (...) {
            // The second append can run out of memory. Taking back the first keeps the two lists
            // in agreement, so the option is in both or in neither.
            target.scoped_compile_options.pop_back();
            throw;
        }
    });
}

Target& Target::define(std::string define, Visibility visibility) {
    require_text(define, "define");
    (void)visibility_name(visibility);
    return update([&](TargetRecord& target) { target.defines.push_back({std::move(define), visibility}); });
}

Target& Target::link_option(std::string option, Visibility visibility) {
    require_text(option, "link option");
    (void)visibility_name(visibility);
    return update([&](TargetRecord& target) { target.link_options.push_back({std::move(option), visibility}); });
}

Target& Target::include_directory(std::string path, Visibility visibility) {
    require_text(path, "include directory");
    (void)visibility_name(visibility);
    return update([&](TargetRecord& target) {
        // The last field marks a system directory. Both sorts share one list, which keeps the
        // order in which they were declared.
        target.include_directories.push_back({std::move(path), visibility, false});
    });
}

Target& Target::system_include_directory(std::string path, Visibility visibility) {
    require_text(path, "system include directory");
    (void)visibility_name(visibility);
    return update([&](TargetRecord& target) {
        target.include_directories.push_back({std::move(path), visibility, true});
    });
}

Target& Target::per_file_option(std::string source_path, std::string option) {
    require_text(source_path, "source path");
    require_text(option, "per-file compile option");
    return update([&](TargetRecord& target) {
        // The path is not compared with the target's sources, so the option may be declared before
        // its source.
        target.per_file_options.push_back({std::move(source_path), std::move(option)});
    });
}

Target& Target::env(std::string key, std::string value) {
    require_text(key, "environment variable key");
    // The last value set for a key wins: setting "MODE" to "a" and then "b" leaves only "b". The
    // value is not checked and may be empty.
    return update([&](TargetRecord& target) { target.environment.insert_or_assign(std::move(key), std::move(value)); });
}

Target& Target::command(std::vector<std::string> argv) {
    // This must come before front() below, which is undefined on an empty vector.
    if (argv.empty()) throw std::invalid_argument("command argv must not be empty");
    // Only the first element is checked; later arguments may be empty texts.
    require_text(argv.front(), "command executable");
    return update([&](TargetRecord& target) { target.command_argv = std::move(argv); });
}

Target& Target::working_directory(std::string path) {
    require_text(path, "working directory");
    return update([&](TargetRecord& target) { target.working_directory = std::move(path); });
}

Target& Target::inputs(std::vector<std::string> paths) {
    // Every path is checked before one is appended, so a single bad path refuses the whole call.
    // An empty list passes and changes nothing.
    for (const auto& path : paths) require_text(path, "input path");
    return update([&](TargetRecord& target) { detail::append_all(target.action_inputs, std::move(paths)); });
}

Target& Target::outputs(std::vector<std::string> paths) {
    for (const auto& path : paths) require_text(path, "output path");
    // Outputs add to those of earlier calls, whereas command() replaces its argument list.
    return update([&](TargetRecord& target) { detail::append_all(target.action_outputs, std::move(paths)); });
}

Target& Target::precompiled_header(std::string path) {
    require_text(path, "precompiled header path");
    return update([&](TargetRecord& target) { target.precompiled_header = std::move(path); });
}

Target& Target::fixture_setup(std::string fixture) {
    require_text(fixture, "fixture name");
    // The name is recorded without looking for a target that requires it, so the order of
    // declaration does not matter.
    return update([&](TargetRecord& target) { target.fixture_setup.push_back(std::move(fixture)); });
}

Target& Target::fixture_required(std::string fixture) {
    require_text(fixture, "fixture name");
    return update([&](TargetRecord& target) { target.fixture_required.push_back(std::move(fixture)); });
}

Target& Target::fixture_cleanup(std::string fixture) {
    require_text(fixture, "fixture name");
    return update([&](TargetRecord& target) { target.fixture_cleanup.push_back(std::move(fixture)); });
}

Target& Target::label(std::string label) {
    require_text(label, "test label");
    return update([&](TargetRecord& target) { target.labels.push_back(std::move(label)); });
}

Target& Target::resource(std::string resource) {
    require_text(resource, "test resource");
    return update([&](TargetRecord& target) { target.resources.push_back(std::move(resource)); });
}

Target& Target::shader(std::string path, ShaderLanguage language, ShaderStage stage) {
    require_text(path, "shader source path");
    // Language and stage are stored unchecked; the project document writes a value outside their
    // names as "auto".
    return update([&](TargetRecord& target) { target.shaders.push_back({std::move(path), language, stage}); });
}

}  // namespace Zarn::Build
