// The build model's enumerations, with their canonical names and the parsers of build-script text.
#pragma once

#include <cstdint>
#include <string_view>

namespace Zarn::Build {

// Every enumeration is stored as a 32-bit integer; the value numbers are part of the model and the
// documents, so they must never be renumbered. Enumerators whose canonical name is a C++ keyword
// or no identifier carry a trailing underscore or a spelled-out name (`private_`, `cxx17`).

enum class CompilerFamily : std::int32_t { gcc = 0, clang = 1 };

enum class Visibility : std::int32_t { private_ = 0, public_ = 1, interface = 2 };

enum class TargetKind : std::int32_t {
    executable = 0,
    static_library = 1,
    shared_library = 2,
    header_only = 3,
    object_library = 4,
    custom_action = 5,
    test = 6,
};

enum class SourceKind : std::int32_t {
    file = 0,
    glob = 1,
    module_interface = 2,
    module_partition = 3,
    header_unit = 4,
};

enum class CStandard : std::int32_t { default_ = 0, c11 = 1, c17 = 2, c23 = 3 };

enum class CxxStandard : std::int32_t { default_ = 0, cxx17 = 1, cxx20 = 2, cxx23 = 3, cxx26 = 4 };

enum class LtoMode : std::int32_t { none = 0, full = 1, thin = 2 };

enum class Sanitizer : std::int32_t { address = 0, undefined = 1, thread = 2, memory = 3, leak = 4 };

// The shader enumerations have no name or parse function and are recorded unchecked.
enum class ShaderLanguage : std::int32_t { auto_ = 0, glsl = 1, hlsl = 2, slang = 3 };

enum class ShaderStage : std::int32_t {
    auto_ = 0,
    vertex = 1,
    fragment = 2,
    compute = 3,
    geometry = 4,
    tess_control = 5,
    tess_eval = 6,
};

// Canonical names, as static texts. A value outside its enumeration throws std::invalid_argument
// ("unknown compiler family", "unknown visibility", ...); the declaration operations use these
// functions as their range check.
[[nodiscard]] std::string_view compiler_name(CompilerFamily value);
[[nodiscard]] std::string_view visibility_name(Visibility value);
[[nodiscard]] std::string_view target_kind_name(TargetKind value);
[[nodiscard]] std::string_view source_kind_name(SourceKind value);
[[nodiscard]] std::string_view c_standard_name(CStandard value);
[[nodiscard]] std::string_view cxx_standard_name(CxxStandard value);
[[nodiscard]] std::string_view lto_mode_name(LtoMode value);
[[nodiscard]] std::string_view sanitizer_name(Sanitizer value);

// Parsers: exact, case-sensitive matches of the canonical names and their aliases ("c18", "17",
// "asan", ...); the standards and the LTO mode also take the empty text as their default. Any
// other text throws std::invalid_argument naming the text, e.g. "unknown sanitizer 'ASan'".
[[nodiscard]] CompilerFamily parse_compiler(std::string_view text);
[[nodiscard]] Visibility parse_visibility(std::string_view text);
[[nodiscard]] TargetKind parse_target_kind(std::string_view text);
[[nodiscard]] SourceKind parse_source_kind(std::string_view text);
[[nodiscard]] CStandard parse_c_standard(std::string_view text);
[[nodiscard]] CxxStandard parse_cxx_standard(std::string_view text);
[[nodiscard]] LtoMode parse_lto_mode(std::string_view text);
[[nodiscard]] Sanitizer parse_sanitizer(std::string_view text);

}  // namespace Zarn::Build
