// Fuzz target: logical paths are a stable normal form, and the manifest text builder turns any logical
// path, link text and lookup name into either its invalid-argument error or a line that the strict
// parser reads back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Zarn/Build/Snapshot/Detail.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"

namespace {

namespace Snapshot = Zarn::Build::Snapshot;
using Zarn::Json::Strict::Value;

void require(bool condition) {
    if (!condition) std::abort();
}

// Idempotent; no "." component and no empty component except the root's and a trailing one.
void check_normal_form(std::string_view input) {
    const std::string normal = Snapshot::Detail::normalize_logical(std::string(input));
    require(Snapshot::Detail::normalize_logical(normal) == normal);
    require(!normal.starts_with("./"));
    std::string_view rest = normal;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        require(component != ".");
        if (slash == std::string_view::npos) break;  // the last one may be empty: a trailing separator
        require(!component.empty());
        rest.remove_prefix(slash + 1);
    }
}

const std::string* string_member(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    return member == nullptr ? nullptr : member->if_string();
}

const Value* only_element(const Value& document, std::string_view key) {
    const Value* array = document.find(key);
    require(array != nullptr && array->if_array() != nullptr && array->if_array()->size() == 1);
    return &array->if_array()->front();
}

void check_manifest(std::string_view logical_path, std::string_view link_text, std::string_view lookup_name) {
    Snapshot::InputSnapshot snapshot;
    snapshot.snapshot_id = std::string(64, 'a');
    Snapshot::SnapshotEntry entry;
    entry.logical_path = std::string(logical_path);
    entry.kind = 1;
    entry.symlink_target = std::string(link_text);
    snapshot.entries.emplace(entry.logical_path, entry);
    Snapshot::LookupGuard guard;
    guard.lookup_name = std::string(lookup_name);
    snapshot.lookup_guards.push_back(guard);

    const bool valid = Zarn::Build::Util::is_valid_utf8(logical_path) && Zarn::Build::Util::is_valid_utf8(link_text) &&
                       Zarn::Build::Util::is_valid_utf8(lookup_name);
    std::string text;
    try {
        auto built = Snapshot::Detail::manifest_text(snapshot);
        if (!built) {
            require(!valid && built.error().code == 1);
            return;
        }
        text = std::move(*built);
    } catch (...) {
        std::abort();
    }
    require(valid && text.ends_with('\n') && text.find('\n') == text.size() - 1);
    text.pop_back();
    const auto parsed = Zarn::Json::Strict::parse(text);
    require(parsed.has_value());
    const Value* parsed_entry = only_element(*parsed, "entries");
    const Value* parsed_guard = only_element(*parsed, "lookup_guards");
    const std::string* parsed_path = string_member(*parsed_entry, "logical_path");
    const std::string* parsed_link = string_member(*parsed_entry, "symlink_target");
    const std::string* parsed_name = string_member(*parsed_guard, "lookup_name");
    require(parsed_path != nullptr && *parsed_path == logical_path);
    require(parsed_link != nullptr && *parsed_link == link_text);
    require(parsed_name != nullptr && *parsed_name == lookup_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_normal_form(input);
    // The first two bytes cut the rest into the three texts of the manifest.
    if (size < 2) return 0;
    const std::string_view texts = input.substr(2);
    const std::size_t first = data[0] % (texts.size() + 1);
    const std::size_t second = first + data[1] % (texts.size() - first + 1);
    check_manifest(texts.substr(0, first), texts.substr(first, second - first), texts.substr(second));
    return 0;
}
