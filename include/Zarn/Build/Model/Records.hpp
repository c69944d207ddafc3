// The build model's plain value records: targets, dependencies, install rules and profiles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Zarn/Build/Model/Enumerations.hpp"

namespace Zarn::Build {

// Texts are stored exactly as declared, lists keep declaration order, and maps are ordered by key
// bytewise (std::string compares its bytes as unsigned char) with each key once.

// The value of one dependency option: text, boolean or signed 64-bit integer, in that order.
using OptionValue = std::variant<std::string, bool, std::int64_t>;

// The Git commit given to a git dependency; Dependency::git accepts it only as 40 hex digits.
struct Commit {
    std::string value;
    friend bool operator==(const Commit&, const Commit&) = default;
};

// One entry of a target's sources or of a source set; `path` is the pattern of a glob.
struct SourceRecord {
    SourceKind kind = SourceKind::file;
    std::string path;
    friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

struct IncludeDirectory {
    std::string path;
    Visibility visibility = Visibility::private_;
    bool is_system = false;  // declared through system_include_directory
    friend bool operator==(const IncludeDirectory&, const IncludeDirectory&) = default;
};

// One compile option, define or link option with its visibility.
struct ScopedOption {
    std::string value;
    Visibility visibility = Visibility::private_;
    friend bool operator==(const ScopedOption&, const ScopedOption&) = default;
};

// A link to a target of the same project, or to a target a dependency exports.
enum class LinkKind : std::int32_t { local = 0, imported = 1 };

struct LinkRecord {
    LinkKind kind = LinkKind::local;
    std::string target;      // the linked target's name (for `imported`, the exported name)
    std::string dependency;  // the exporting dependency's name; empty for `local`
    Visibility visibility = Visibility::private_;
    friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// A compile option that applies to one source file only.
struct PerFileOption {
    std::string source_path;
    std::string option;
    friend bool operator==(const PerFileOption&, const PerFileOption&) = default;
};

struct ShaderRecord {
    std::string path;
    ShaderLanguage language = ShaderLanguage::auto_;
    ShaderStage stage = ShaderStage::auto_;
    friend bool operator==(const ShaderRecord&, const ShaderRecord&) = default;
};

// An installation rule: a target's own (target_name set, source_path empty) or a project-level
// file or directory (target_name empty). The component is never empty.
struct InstallRule {
    std::string target_name;
    std::string source_path;
    std::string destination;
    std::string component;
    bool is_directory = false;
    friend bool operator==(const InstallRule&, const InstallRule&) = default;
};

struct WorkspaceMember {
    std::string name;
    std::string path;
    friend bool operator==(const WorkspaceMember&, const WorkspaceMember&) = default;
};

// Everything declared about one target, in declared order.
struct TargetRecord {
    std::string name;
    TargetKind kind = TargetKind::executable;
    std::vector<SourceRecord> sources;
    std::vector<IncludeDirectory> include_directories;
    std::vector<std::string> compile_options;  // those declared private, public or without visibility
    std::vector<LinkRecord> links;
    std::vector<ScopedOption> scoped_compile_options;
    std::vector<ScopedOption> defines;
    std::vector<ScopedOption> link_options;
    std::vector<std::string> prerequisites;  // target names, each once
    CStandard c_standard = CStandard::default_;
    CxxStandard cxx_standard = CxxStandard::default_;
    std::string precompiled_header;
    bool unity_enabled = false;
    std::uint64_t unity_batch_size = 8;  // never 0 while unity_enabled
    LtoMode lto = LtoMode::none;
    std::vector<Sanitizer> sanitizers;  // each once, never a mutually exclusive pair
    std::vector<PerFileOption> per_file_options;
    std::vector<std::string> command_argv;  // executable first
    std::vector<std::string> action_inputs;
    std::vector<std::string> action_outputs;
    std::string working_directory;
    std::map<std::string, std::string> environment;
    std::vector<std::string> labels;
    std::vector<std::string> resources;
    std::vector<ShaderRecord> shaders;
    std::vector<std::string> fixture_setup;
    std::vector<std::string> fixture_required;
    std::vector<std::string> fixture_cleanup;
    bool nondeterministic = false;
    bool enabled = true;
    bool use_conventional_sources = false;
    std::optional<InstallRule> install_rule;
    friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

// Where a dependency's source comes from; `none` until a provider is declared.
enum class DependencySourceKind : std::int32_t {
    none = 0,
    git = 1,        // location = Git URL, revision = 40-digit commit
    package = 2,    // package = identifier, version = version range
    path = 3,       // location = local path
    archive = 4,    // location = archive URL, sha256 = archive digest
    conan = 5,      // package = Conan reference
    pkgconfig = 6,  // location = pkg-config module spec
};

// One declared dependency, in declared order.
struct DependencyRecord {
    std::string name;
    DependencySourceKind kind = DependencySourceKind::none;
    std::string location;
    std::string revision;
    std::string package;
    std::string version;
    std::string builder;  // empty, "native", "cmake", "meson", "conan" or "pkgconfig"
    std::map<std::string, OptionValue> options;
    std::string registry_authority;
    std::string sha256;
    std::vector<std::string> features;
    bool build_dependency = false;
    friend bool operator==(const DependencyRecord&, const DependencyRecord&) = default;
};

// A resolved build profile: a project's build settings. The record itself enforces nothing; a
// project and a profile resolution check it (non-empty name, OS and architecture, ...).
struct ProfileContext {
    std::string name;
    CompilerFamily compiler = CompilerFamily::gcc;
    std::string os;
    std::string architecture;
    std::vector<std::string> compile_options;
    std::vector<std::string> link_options;
    std::vector<std::string> defines;
    CStandard c_standard = CStandard::default_;
    CxxStandard cxx_standard = CxxStandard::default_;
    LtoMode lto = LtoMode::none;
    std::vector<Sanitizer> sanitizers;
    std::string sysroot;        // empty for none
    std::string compiler_path;  // empty when none is set
    std::int64_t reproducibility_epoch = 0;
    bool nondeterministic = false;
    friend bool operator==(const ProfileContext&, const ProfileContext&) = default;
};

// A declared, unresolved profile. An absent optional, or an empty sysroot or compiler path,
// inherits from the parent (or keeps the starting value at the root).
struct ProfileDescription {
    std::string name;
    std::vector<std::string> compile_options;
    std::optional<std::string> parent;
    std::vector<std::string> link_options;
    std::vector<std::string> defines;
    std::optional<CompilerFamily> compiler;
    std::optional<CStandard> c_standard;
    std::optional<CxxStandard> cxx_standard;
    std::optional<LtoMode> lto;
    std::vector<Sanitizer> sanitizers;
    std::string sysroot;
    std::string compiler_path;
    std::optional<std::int64_t> reproducibility_epoch;
    std::optional<bool> nondeterministic;
    friend bool operator==(const ProfileDescription&, const ProfileDescription&) = default;
};

}  // namespace Zarn::Build
