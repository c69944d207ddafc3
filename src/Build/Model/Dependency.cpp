// Dependency handles: sources, builders, features and exported targets, with their refusal rules,
// and the environment's option overrides.
#include "Zarn/Build/Model/Dependency.hpp"

#include <algorithm>
#include <stdexcept>

#include "Build/Model/Checks.hpp"
#include "Build/Model/Environment.hpp"
#include "Build/Model/ProjectState.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build {

namespace {

using detail::require_text;

// Records where a dependency comes from and how it is built, and answers option lookups from the
// environment. A handle holds only the project state and a position; the declaring methods check
// their own arguments first, then pass a change to update, which finds the record and applies it.
// Source and builder calls run a refusal rule before their first assignment, so a refused call
// leaves the record as it was. A source and a builder may be declared in either order for git,
// archive and path, while package, pkgconfig and conan must come before any builder.
void require_option_names(const OptionMap& options, std::string_view label) {
    for (const auto& entry : options) require_text(entry.first, label);
}

// The kind alone decides whether a source is set; the location is not consulted, since package and
// conan leave it untouched.
bool has_source(const DependencyRecord& record) { return record.kind != DependencySourceKind::none; }
bool has_builder(const DependencyRecord& record) { return !record.builder.empty(); }

// git, archive and path look at the source only.
void refuse_second_source(const DependencyRecord& record) {
    if (has_source(record)) {
        throw std::invalid_argument("dependency '" + record.name + "' already has a source provider");
    }
}

// package, pkgconfig and conan look at the builder too: the last two bring their own, and a
// package is built as the registry says unless a native build is asked for afterwards.
void refuse_second_provider(const DependencyRecord& record) {
    if (has_source(record) || has_builder(record)) {
        throw std::invalid_argument("dependency '" + record.name + "' already has a source/provider");
    }
}

// With package_allowed false, a package source counts as a contradiction even though its builder
// text is still empty. So package then native_builder passes, package then cmake throws, and git
// then cmake passes.
void refuse_second_builder(const DependencyRecord& record, bool package_allowed) {
    if (has_builder(record) || (!package_allowed && record.kind == DependencySourceKind::package)) {
        throw std::invalid_argument("contradictory builder for dependency '" + record.name + "'");
    }
}

// The change a builder declaration makes once its options are checked: the refusal rule, then
// the builder and its options.
auto builder_change(const char* builder, bool package_allowed, OptionMap& options) {
    // The builder pointer and the flag are copied, but options is held by reference to the calling
    // method's parameter. The change must therefore run before that method returns, as it does
    // when passed straight to update.
    return [=, &options](DependencyRecord& record) {
        refuse_second_builder(record, package_allowed);
        record.builder = builder;
        record.options = std::move(options);
    };
}

}  // namespace

// Looks the record up again at each call instead of keeping a pointer to it. An exception from the
// change passes through to the caller, and returning the handle is what lets declarations be
// chained.
template <typename Change>
Dependency& Dependency::update(Change&& change) {
    const auto state = detail::owner(state_);
    change(detail::dependency_at(*state, position_));
    return *this;
}

// Gives a reference to the project's own record, not a copy, so later changes made through a
// handle show up in it. It must not be used once the project state is gone.
const DependencyRecord& Dependency::record() const {
    const auto state = detail::owner(state_);
    return detail::dependency_at(*state, position_);
}

Dependency& Dependency::git(std::string url, Commit commit) {
    require_text(url, "Git URL");
    // Tested before update, so a malformed commit is reported even when the dependency already has
    // a source. The full 40 digits are required, so a shortened SHA is refused.
    if (!Encoding::Hex::all_digits(commit.value, 40)) {
        throw std::invalid_argument("Commit must contain an exact 40-digit hexadecimal Git SHA");
    }
    return update([&](DependencyRecord& record) {
        // Must stay ahead of the assignments: once kind is written, has_source would be true and
        // the first source would already be overwritten.
        refuse_second_source(record);
        record.kind = DependencySourceKind::git;
        record.location = std::move(url);
        record.revision = std::move(commit.value);
    });
}

Dependency& Dependency::archive(std::string url, std::string sha256) {
    require_text(url, "archive URL");
    if (!Encoding::Hex::all_digits(sha256, 64))
        throw std::invalid_argument("archive sha256 must contain 64 hexadecimal digits");
    return update([&](DependencyRecord& record) {
        refuse_second_source(record);
        record.kind = DependencySourceKind::archive;
        record.location = std::move(url);
        record.sha256 = std::move(sha256);
    });
}

Dependency& Dependency::path(std::string path) {
    require_text(path, "local dependency path");
    return update([&](DependencyRecord& record) {
        refuse_second_source(record);
        record.kind = DependencySourceKind::path;
        record.location = std::move(path);
    });
}

// Sets no builder, which is what leaves room for a later native_builder call.
Dependency& Dependency::package(std::string identifier, std::string version_range) {
    require_text(identifier, "package identifier");
    require_text(version_range, "package version range");
    return update([&](DependencyRecord& record) {
        refuse_second_provider(record);
        record.kind = DependencySourceKind::package;
        record.package = std::move(identifier);
        record.version = std::move(version_range);
    });
}

Dependency& Dependency::pkgconfig(std::string module_spec) {
    require_text(module_spec, "pkg-config module spec");
    return update([&](DependencyRecord& record) {
        refuse_second_provider(record);
        record.builder = "pkgconfig";  // the one step that may throw, so it goes first
        record.kind = DependencySourceKind::pkgconfig;
        record.location = std::move(module_spec);
    });
}

Dependency& Dependency::conan(std::string reference, OptionMap options) {
    require_text(reference, "Conan reference");
    require_option_names(options, "Conan option name");
    return update([&](DependencyRecord& record) {
        refuse_second_provider(record);
        // Filling in the builder here makes a later cmake, meson or native_builder call fail in
        // refuse_second_builder.
        record.builder = "conan";
        record.kind = DependencySourceKind::conan;
        record.package = std::move(reference);
        record.options = std::move(options);
    });
}

// The only builder that passes true for package_allowed, so it can follow a package declaration.
Dependency& Dependency::native_builder(OptionMap options) {
    require_option_names(options, "native option name");
    return update(builder_change("native", true, options));
}

Dependency& Dependency::cmake(OptionMap options) {
    require_option_names(options, "CMake option name");
    return update(builder_change("cmake", false, options));
}

Dependency& Dependency::meson(OptionMap options) {
    require_option_names(options, "Meson option name");
    return update(builder_change("meson", false, options));
}

Dependency& Dependency::feature(std::string name) {
    require_text(name, "feature name");
    return update([&](DependencyRecord& record) {
        // A repeated feature is dropped without an error and the first position is kept: a, b, a
        // is stored as a, b.
        if (std::ranges::find(record.features, name) == record.features.end()) {
            record.features.push_back(std::move(name));
        }
    });
}

// No refusal rule applies here, so a second call replaces the first authority.
Dependency& Dependency::registry(std::string authority) {
    require_text(authority, "registry authority");
    return update([&](DependencyRecord& record) { record.registry_authority = std::move(authority); });
}

Dependency& Dependency::build_dependency(bool value) {
    return update([&](DependencyRecord& record) { record.build_dependency = value; });
}

// The position is not checked here: Target::link checks it when the handle is used.
ImportedTarget Dependency::target(std::string exported_name) const {
    (void)detail::owner(state_);
    require_text(exported_name, "exported target name");
    return ImportedTarget(state_, position_, std::move(exported_name));
}

// Tries the name as written, then in ASCII upper case: for "shared" it reads
// QEL_DEP_OPTION_shared, then QEL_DEP_OPTION_SHARED. An unset option gives an empty string, which
// the caller cannot tell from one set to nothing.
std::string dependency_option(std::string_view name) {
    const std::string prefix = "QEL_DEP_OPTION_";
    // A variable that is set but empty still counts as found, so the upper-case name is not tried
    // after it.
    if (auto value = detail::environment_value(prefix + std::string(name))) return std::move(*value);
    return detail::environment_value(prefix + Str::to_upper_ascii(name)).value_or(std::string());
}

}  // namespace Zarn::Build
