// The project description document: the profile, targets, dependencies, manifest paths and
// install rules of a project as compact JSON, keys in a fixed order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Build/Model/ProjectState.hpp"
#include "Zarn/Build/Model/Project.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build {

namespace {

using Util::json_quote;
using Util::JsonObject;

// The shader enumerations are recorded unchecked; a value outside them is written as "auto".
template <std::size_t Count>
std::string_view name_or_auto(const std::array<std::string_view, Count>& names, std::int32_t value) {
    // The sign test comes first because -1 cast to std::size_t would become a huge number. With
    // four names, 3 is the last index used, while 4 and -1 both give "auto".
    return value >= 0 && static_cast<std::size_t>(value) < Count ? names[static_cast<std::size_t>(value)] : "auto";
}

// The enumerator's number is the index into the array, so the names must stand in the order of the
// enumerators' values: 2 gives "hlsl".
std::string_view shader_language_name(ShaderLanguage language) {
    static constexpr std::array<std::string_view, 4> names{"auto", "glsl", "hlsl", "slang"};
    return name_or_auto(names, static_cast<std::int32_t>(language));
}

std::string_view shader_stage_name(ShaderStage stage) {
    // The array's size must match the list of names. A larger size would add empty names at the
    // end, and those values would be written as empty text instead of "auto".
    static constexpr std::array<std::string_view, 7> names{"auto",     "vertex",       "fragment", "compute",
                                                           "geometry", "tess_control", "tess_eval"};
    return name_or_auto(names, static_cast<std::int32_t>(stage));
}

// A link kind, unlike a shader language, has no fallback name: an unlisted value ends the whole
// to_json() call.
std::string_view link_kind_name(LinkKind kind) {
    switch (kind) {
        case LinkKind::local: return "local";
        case LinkKind::imported: return "imported";
    }
    throw std::invalid_argument("unknown link kind");
}

// add_array() takes a function that turns one element into JSON text, so the bare name has to be
// quoted here.
std::string sanitizer_json(Sanitizer sanitizer) { return json_quote(sanitizer_name(sanitizer)); }

std::string profile_json(const ProfileContext& profile) {
    // The order of the calls is the order of the keys, so moving one changes the document's text
    // even for an unchanged project.
    return JsonObject()
        .add("name", profile.name)
        .add("compiler", compiler_name(profile.compiler))
        .add("os", profile.os)
        .add("architecture", profile.architecture)
        .add_array("compile_options", profile.compile_options, json_quote)
        .add_array("link_options", profile.link_options, json_quote)
        .add_array("defines", profile.defines, json_quote)
        .add("c_standard", c_standard_name(profile.c_standard))
        .add("cxx_standard", cxx_standard_name(profile.cxx_standard))
        .add("lto", lto_mode_name(profile.lto))
        .add_array("sanitizers", profile.sanitizers, sanitizer_json)
        .add("sysroot", profile.sysroot)
        .add("compiler_path", profile.compiler_path)
        .add("reproducibility_epoch", profile.reproducibility_epoch)
        .add("nondeterministic", profile.nondeterministic)
        .str();
}

// Shared by the project's own list of rules and the single rule of a target, which keeps both in
// the same shape.
std::string install_rule_json(const InstallRule& rule) {
    return JsonObject()
        .add("target_name", rule.target_name)
        .add("source_path", rule.source_path)
        .add("destination", rule.destination)
        .add("component", rule.component)
        .add("is_directory", rule.is_directory)
        .str();
}

std::string scoped_option_json(const ScopedOption& option) {
    return JsonObject().add("value", option.value).add("visibility", visibility_name(option.visibility)).str();
}

// For a glob record the path is the pattern itself, written as declared and not expanded.
std::string source_json(const SourceRecord& source) {
    return JsonObject().add("kind", source_kind_name(source.kind)).add("path", source.path).str();
}

std::string include_directory_json(const IncludeDirectory& directory) {
    return JsonObject()
        .add("path", directory.path)
        .add("visibility", visibility_name(directory.visibility))
        .add("is_system", directory.is_system)
        .str();
}

// Both kinds write the same four keys. A local link has a target's name under "target" and an
// empty "dependency"; an imported one has the exported name and the name of the dependency it
// comes from.
std::string link_json(const LinkRecord& link) {
    return JsonObject()
        .add("kind", link_kind_name(link.kind))
        .add("target", link.target)
        .add("dependency", link.dependency)
        .add("visibility", visibility_name(link.visibility))
        .str();
}

std::string per_file_option_json(const PerFileOption& option) {
    return JsonObject().add("source_path", option.source_path).add("option", option.option).str();
}

std::string shader_json(const ShaderRecord& shader) {
    return JsonObject()
        .add("path", shader.path)
        .add("language", shader_language_name(shader.language))
        .add("stage", shader_stage_name(shader.stage))
        .str();
}

// Keys in the map's (bytewise) order.
std::string environment_json(const std::map<std::string, std::string>& environment) {
    JsonObject object;
    for (const auto& [name, value] : environment) object.add(name, value);
    // str() is called on the object as an rvalue, which uses it up, so every key must be added
    // before this line.
    return std::move(object).str();
}

std::string target_json(const TargetRecord& target) {
    JsonObject object;
    // Empty lists and unset texts are written too, so these keys are present for every target. A
    // compile option added as private appears under both "compile_options" and
    // "scoped_compile_options", an interface one only under the second.
    object.add("name", target.name)
        .add("kind", target_kind_name(target.kind))
        .add_array("sources", target.sources, source_json)
        .add_array("include_directories", target.include_directories, include_directory_json)
        .add_array("compile_options", target.compile_options, json_quote)
        .add_array("scoped_compile_options", target.scoped_compile_options, scoped_option_json)
        .add_array("defines", target.defines, scoped_option_json)
        .add_array("link_options", target.link_options, scoped_option_json)
        .add_array("links", target.links, link_json)
        .add_array("prerequisites", target.prerequisites, json_quote)
        .add("c_standard", c_standard_name(target.c_standard))
        .add("cxx_standard", cxx_standard_name(target.cxx_standard))
        .add("precompiled_header", target.precompiled_header)
        .add("unity_enabled", target.unity_enabled)
        .add("unity_batch_size", target.unity_batch_size)
        .add("lto", lto_mode_name(target.lto))
        .add_array("sanitizers", target.sanitizers, sanitizer_json)
        .add_array("per_file_options", target.per_file_options, per_file_option_json)
        .add_array("command_argv", target.command_argv, json_quote)
        .add_array("action_inputs", target.action_inputs, json_quote)
        .add_array("action_outputs", target.action_outputs, json_quote)
        .add("working_directory", target.working_directory)
        .add_raw("environment", environment_json(target.environment))
        .add_array("labels", target.labels, json_quote)
        .add_array("resources", target.resources, json_quote)
        .add_array("shaders", target.shaders, shader_json)
        .add_array("fixture_setup", target.fixture_setup, json_quote)
        .add_array("fixture_required", target.fixture_required, json_quote)
        .add_array("fixture_cleanup", target.fixture_cleanup, json_quote)
        .add("nondeterministic", target.nondeterministic)
        .add("enabled", target.enabled)
        .add("use_conventional_sources", target.use_conventional_sources);
    // The one optional key: it is left out when the target has no rule, which is why the object is
    // a named variable and not a single chain.
    if (target.install_rule) object.add_raw("install_rule", install_rule_json(*target.install_rule));
    return std::move(object).str();
}

// Each kind writes only the fields it fills; a record without a source cannot be written.
std::string source_object_json(const DependencyRecord& dependency) {
    JsonObject object;
    switch (dependency.kind) {
        case DependencySourceKind::none:
            // The name goes into the message because the document is built from the whole
            // dependency list, and the caller could not tell otherwise which record stopped it.
            throw std::invalid_argument("dependency '" + dependency.name + "' has no source provider");
        case DependencySourceKind::git:
            object.add("kind", "git").add("location", dependency.location).add("revision", dependency.revision);
            break;
        case DependencySourceKind::package:
            object.add("kind", "package").add("package", dependency.package).add("version", dependency.version);
            break;
        // This is also the form of a workspace dependency, whose location comes from the
        // environment; the member's name is written with the options, not here.
        case DependencySourceKind::path: object.add("kind", "path").add("location", dependency.location); break;
        case DependencySourceKind::archive:
            object.add("kind", "archive").add("location", dependency.location).add("sha256", dependency.sha256);
            break;
        case DependencySourceKind::conan: object.add("kind", "conan").add("package", dependency.package); break;
        case DependencySourceKind::pkgconfig:
            object.add("kind", "pkgconfig").add("location", dependency.location);
            break;
        // Without this an unlisted kind would fall through and give a source object with no "kind"
        // key.
        default: throw std::invalid_argument("unknown dependency source kind");
    }
    return std::move(object).str();
}

// Text, boolean or integer by the value's alternative; keys in the map's (bytewise) order.
std::string options_json(const std::map<std::string, OptionValue>& options) {
    JsonObject object;
    for (const auto& [name, value] : options) {
        // The visit calls add() with the type the value really holds, so a boolean is written as a
        // boolean and not as text. JsonObject needs a fitting add() for each alternative of
        // OptionValue, or this does not compile.
        std::visit([&](const auto& alternative) { object.add(name, alternative); }, value);
    }
    return std::move(object).str();
}

std::string dependency_json(const DependencyRecord& dependency) {
    std::string source = source_object_json(dependency);  // first: a record without a source ends the call
    // The source and the options are already JSON text, so they go in through add_raw(); add()
    // would quote each as one long string.
    return JsonObject()
        .add("name", dependency.name)
        .add_raw("source", source)
        .add("builder", dependency.builder)
        .add_raw("options", options_json(dependency.options))
        .add("registry_authority", dependency.registry_authority)
        .add_array("features", dependency.features, json_quote)
        .add("build_dependency", dependency.build_dependency)
        .str();
}

}  // namespace

// Reads the shared state and changes nothing. If a record cannot be written, the exception leaves
// the call before a text is returned, so a caller gets a complete document or none.
std::string Project::to_json() const {
    JsonObject document;
    // Targets and dependencies appear in the order they were declared, as records are appended to
    // their lists. The "install_rules" here are the project's own; a rule set through
    // Target::install() is written inside its target.
    document.add("schema_version", 1)
        .add_raw("profile", profile_json(state_->context))
        .add_array("targets", state_->targets, target_json)
        .add_array("dependencies", state_->dependencies, dependency_json)
        .add_array("dependency_files", state_->dependency_files, json_quote)
        .add_array("install_rules", state_->install_rules, install_rule_json);
    return std::move(document).str();
}

}  // namespace Zarn::Build
