// Profiles: declared build profiles, their inheritance, and their resolution into a ProfileContext.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"

namespace Zarn::Build {

// Profiles in declaration order, names unique (bytewise). A parent need not be declared before
// its child: parents, and cycles longer than a profile naming itself, are found on resolution.
// Usage:
//   Profiles profiles = default_profiles();
//   profiles.inherit("asan", "debug", {"-fno-omit-frame-pointer"});
//   ProfileContext context = profiles.resolve("asan", CompilerFamily::clang, "linux", "x86_64");
class Profiles {
  public:
    // Checks, in order: the name, its uniqueness ("duplicate profile '<name>'"), the parent
    // (not empty, not the profile itself), every option and define, the sanitizer rule.
    // Every failure is std::invalid_argument and leaves the collection unchanged.
    void define(ProfileDescription description);
    void add(std::string name, std::vector<std::string> compile_options);
    // Throws "parent profile name must not be empty" before anything else is looked at.
    void inherit(std::string name, std::string parent, std::vector<std::string> compile_options);

    [[nodiscard]] const std::vector<ProfileDescription>& records() const noexcept { return records_; }

    // Merges the profile's chain from its root down: single values are overridden by the nearer
    // profile, lists accumulate (sanitizers once each). A given compiler overrides the chain's.
    // The result passes the project's context check, or std::invalid_argument is thrown; an
    // unknown profile, an unknown parent and an inheritance cycle are named in the message.
    [[nodiscard]] ProfileContext resolve(std::string_view name, std::optional<CompilerFamily> compiler, std::string os,
                                         std::string architecture) const;
    [[nodiscard]] ProfileContext resolve(std::string_view name, CompilerFamily compiler, std::string os,
                                         std::string architecture) const;

    // The profiles document: {"schema_version":1,"profiles":[...]}, compact, in declaration order,
    // without a trailing newline. Each profile carries only what it declares (an unset optional,
    // an empty sysroot or compiler path is left out), so inherited values stay told apart. Throws
    // "JSON string contains invalid UTF-8" and the name functions' "unknown ..." messages.
    [[nodiscard]] std::string to_json() const;

  private:
    [[nodiscard]] const ProfileDescription* find(std::string_view name) const noexcept;
    [[nodiscard]] std::vector<const ProfileDescription*> chain_of(std::string_view name) const;

    std::vector<ProfileDescription> records_;
};

// The built-in profiles: "debug" (-O0 -g), then "release" (-O3 -DNDEBUG).
[[nodiscard]] Profiles default_profiles();

}  // namespace Zarn::Build
