// The profiles document: every declared profile as written, unresolved.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Zarn/Build/Model/Profiles.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build {

namespace {

using Util::json_quote;
using Util::JsonObject;

// Writes the stored profiles as JSON, without merging parents. Optional settings are written only
// when present, so a reader can tell an inherited setting from a declared one. profile_json builds
// the text of one profile and to_json uses it as the element writer for the whole list.
template <typename Value, typename Write>
void add_when_set(JsonObject& object, std::string_view key, const std::optional<Value>& value, Write write) {
    if (value) object.add(key, write(*value));
}

// Plain strings have no unset state, so an empty one is treated as not given and its key is left
// out.
void add_when_given(JsonObject& object, std::string_view key, const std::string& text) {
    if (!text.empty()) object.add(key, text);
}

std::string profile_json(const ProfileDescription& profile) {
    // Passes a value through unchanged for the settings that need no enumeration name.
    const auto same = [](const auto& value) { return value; };
    JsonObject object;
    object.add("name", profile.name);
    add_when_set(object, "parent", profile.parent, same);
    add_when_set(object, "compiler", profile.compiler, compiler_name);
    add_when_set(object, "c_standard", profile.c_standard, c_standard_name);
    add_when_set(object, "cxx_standard", profile.cxx_standard, cxx_standard_name);
    add_when_set(object, "lto", profile.lto, lto_mode_name);
    add_when_given(object, "sysroot", profile.sysroot);
    add_when_given(object, "compiler_path", profile.compiler_path);
    add_when_set(object, "reproducibility_epoch", profile.reproducibility_epoch, same);
    add_when_set(object, "nondeterministic", profile.nondeterministic, same);
    // The lists are added without a test for emptiness, unlike the optional keys above.
    object.add_array("compile_options", profile.compile_options, json_quote)
        .add_array("link_options", profile.link_options, json_quote)
        .add_array("defines", profile.defines, json_quote)
        .add_array("sanitizers", profile.sanitizers,
                   [](Sanitizer sanitizer) { return json_quote(sanitizer_name(sanitizer)); });
    return std::move(object).str();
}

}  // namespace

std::string Profiles::to_json() const {
    // Profiles appear in the order they were defined, since records_ is only appended to.
    return JsonObject().add("schema_version", 1).add_array("profiles", records_, profile_json).str();
}

}  // namespace Zarn::Build
