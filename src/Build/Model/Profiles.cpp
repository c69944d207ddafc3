// Build profiles: declaration checks, inheritance walk and the merge of a profile chain.
#include "Zarn/Build/Model/Profiles.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "Build/Model/Checks.hpp"

namespace Zarn::Build {

namespace {

using detail::require_text;

// Stores profile descriptions and resolves one, with its ancestors, into a complete context.
// define checks a description on its own and appends it; resolve walks the parents through
// chain_of, merges from the root down to the requested profile, applies the caller's compiler and
// checks the result. Scalar settings are replaced by the nearer profile, while lists accumulate.
// Parents are looked up only on resolving, so a profile may be declared before its parent.
template <typename Value>
void override_with(Value& result, const std::optional<Value>& declared) {
    if (declared) result = *declared;
}

// For plain strings empty means not declared, so a child can replace an inherited sysroot or
// compiler path but cannot clear it.
void override_with(std::string& result, const std::string& declared) {
    if (!declared.empty()) result = declared;
}

// Keeps repeats and order: an ancestor's options come first and the child's follow, which matters
// to compilers that let the later of two flags win.
void append(std::vector<std::string>& result, const std::vector<std::string>& declared) {
    result.insert(result.end(), declared.begin(), declared.end());
}

// One description merged over what its ancestors gave.
void merge(ProfileContext& result, const ProfileDescription& description) {
    override_with(result.compiler, description.compiler);
    override_with(result.c_standard, description.c_standard);
    override_with(result.cxx_standard, description.cxx_standard);
    override_with(result.lto, description.lto);
    override_with(result.sysroot, description.sysroot);
    override_with(result.compiler_path, description.compiler_path);
    override_with(result.reproducibility_epoch, description.reproducibility_epoch);
    override_with(result.nondeterministic, description.nondeterministic);
    append(result.compile_options, description.compile_options);
    append(result.link_options, description.link_options);
    append(result.defines, description.defines);
    for (const Sanitizer sanitizer : description.sanitizers) {
        // Sanitizers form a set in first-seen order, so parent {address} and child {undefined,
        // address} give {address, undefined}.
        if (std::ranges::find(result.sanitizers, sanitizer) == result.sanitizers.end()) {
            result.sanitizers.push_back(sanitizer);
        }
    }
}

}  // namespace

// Appends only after the last check, so a refused description leaves the stored profiles
// unchanged. The parent is not required to exist yet.
void Profiles::define(ProfileDescription description) {
    require_text(description.name, "profile name");
    if (find(description.name)) throw std::invalid_argument("duplicate profile '" + description.name + "'");
    if (description.parent) {
        require_text(*description.parent, "parent profile name");
        if (*description.parent == description.name) {
            throw std::invalid_argument("profile '" + description.name + "' cannot inherit from itself");
        }
    }
    for (const auto& option : description.compile_options) require_text(option, "compile option");
    for (const auto& option : description.link_options) require_text(option, "link option");
    for (const auto& define : description.defines) require_text(define, "define");
    // Sees only this profile's own list. A parent with address and a child with thread both pass
    // here and clash in resolve.
    detail::validate_sanitizers(description.sanitizers);
    records_.push_back(std::move(description));
}

void Profiles::add(std::string name, std::vector<std::string> compile_options) {
    ProfileDescription description;
    description.name = std::move(name);
    description.compile_options = std::move(compile_options);
    define(std::move(description));
}

void Profiles::inherit(std::string name, std::string parent, std::vector<std::string> compile_options) {
    // Checked here so that an empty parent is reported ahead of an empty name; define looks at the
    // name first.
    require_text(parent, "parent profile name");
    ProfileDescription description;
    description.name = std::move(name);
    description.compile_options = std::move(compile_options);
    description.parent = std::move(parent);
    define(std::move(description));
}

const ProfileDescription* Profiles::find(std::string_view name) const noexcept {
    const auto found = std::ranges::find(records_, name, &ProfileDescription::name);
    return found == records_.end() ? nullptr : &*found;
}

// The profile itself first, then its parent, up to the root.
std::vector<const ProfileDescription*> Profiles::chain_of(std::string_view name) const {
    std::vector<const ProfileDescription*> chain;
    // Holds views of the name argument and of parent texts in the stored records, neither of which
    // changes during the walk.
    std::unordered_set<std::string_view> visited;
    std::string_view current = name;
    while (true) {
        // Self-inheritance is refused by define, but longer loops are possible because parents may
        // be declared later. With a inheriting b and b inheriting a, the walk inserts a, then b,
        // and fails on the second a.
        if (!visited.insert(current).second) {
            throw std::invalid_argument("profile inheritance cycle involving '" + std::string(current) + "'");
        }
        const ProfileDescription* description = find(current);
        if (!description) {
            // An empty chain means the requested name itself is missing; otherwise the last
            // profile reached is named as the one with the bad parent.
            if (chain.empty()) throw std::invalid_argument("unknown profile '" + std::string(current) + "'");
            throw std::invalid_argument("unknown parent profile '" + std::string(current) + "' referenced by '" +
                                        chain.back()->name + "'");
        }
        chain.push_back(description);
        if (!description->parent || description->parent->empty()) return chain;
        current = *description->parent;
    }
}

ProfileContext Profiles::resolve(std::string_view name, std::optional<CompilerFamily> compiler, std::string os,
                                 std::string architecture) const {
    // An empty name looks nothing up: the context check below reports it.
    const auto chain = name.empty() ? std::vector<const ProfileDescription*>{} : chain_of(name);
    ProfileContext result;
    result.name = name;
    result.os = std::move(os);
    result.architecture = std::move(architecture);
    // The chain runs from child to root, so it is walked backwards to let the child override last.
    // A root with -O2 and a child with -g give -O2 -g.
    for (auto description = chain.rbegin(); description != chain.rend(); ++description) merge(result, **description);
    // Applied after the merge so that the caller's choice beats any compiler declared in the
    // chain.
    if (compiler) result.compiler = *compiler;
    // Needed although define has checked each description, because the merge can bring together
    // sanitizers that exclude each other, and the OS and architecture are seen here first.
    detail::check_context(result);
    return result;
}

ProfileContext Profiles::resolve(std::string_view name, CompilerFamily compiler, std::string os,
                                 std::string architecture) const {
    // The explicit optional selects the other overload; passing the bare compiler would call this
    // one again without end.
    return resolve(name, std::optional<CompilerFamily>(compiler), std::move(os), std::move(architecture));
}

Profiles default_profiles() {
    Profiles profiles;
    profiles.add("debug", {"-O0", "-g"});
    profiles.add("release", {"-O3", "-DNDEBUG"});
    return profiles;
}

}  // namespace Zarn::Build
