// Fuzzes the entry path policy with a PathTracker: every accepted path is relative, normal,
// free of unsafe bytes and within the limits, no accepted file is the parent of another
// accepted entry, and diagnostic paths stay short and free of raw control bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"

namespace {

// The input supplies both the limits and a series of entry names, each passed through validation
// and then to a single tracker. The sets of files and entries model what the tracker has accepted
// so far, and each newly recorded path is compared with them before it is added. Diagnostic output
// is checked for every raw name, including those that are refused later.
void check(bool condition) {
    if (!condition) std::abort();
}

void check_diagnostic(const std::string& raw) {
    const std::string shown = Zarn::Archive::sanitize_diagnostic_path(raw);
    check(shown.size() <= 4096);
    for (const char ch : shown) {
        // Where char is signed, a byte such as 0xC3 would be negative and fail the comparison with
        // 0x20, though it is not a control byte.
        const auto byte = static_cast<unsigned char>(ch);
        check(byte >= 0x20 && byte != 0x7f);
    }
}

void check_accepted_path(const Zarn::Archive::ValidatedPath& validated, const Zarn::Archive::ReadLimits& limits) {
    const std::string& path = validated.path;
    check(!path.empty() && path.size() <= limits.max_path_bytes);
    check(path.front() != '/' && path.back() != '/' && path.find("//") == std::string::npos);
    // The explicit length of 4 is needed because the literal starts with NUL; without it the set
    // would be empty and nothing would be found.
    check(path.find_first_of(std::string("\0\\\r\n", 4)) == std::string::npos);
    check(!validated.components.empty() && validated.components.size() <= limits.max_path_components);
    std::string joined;
    // Joining the components must give back the path exactly, so {"a", "b"} has to belong to
    // "a/b"; this catches a component list that disagrees with the string.
    for (const auto& component : validated.components) {
        check(Zarn::Archive::is_safe_single_component(component, limits.max_component_bytes));
        if (!joined.empty()) joined.push_back('/');
        joined += component;
    }
    check(joined == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    Zarn::Archive::ReadLimits limits;
    // The ranges are small and start at 1, so names of up to 256 bytes can fall on either side of
    // each limit.
    limits.max_path_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 128);
    limits.max_component_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 32);
    limits.max_path_components = provider.ConsumeIntegralInRange<std::uint64_t>(1, 8);
    Zarn::Archive::PathTracker tracker(provider.ConsumeIntegralInRange<std::uint64_t>(1, 4096));

    std::set<std::string> files;
    std::set<std::string> entries;
    while (provider.remaining_bytes() > 0) {
        // Takes at least one byte while any remain, so the loop ends even when the name drawn is
        // empty.
        const bool is_directory = provider.ConsumeBool();
        const std::string raw = provider.ConsumeRandomLengthString(256);
        check_diagnostic(raw);
        auto validated = Zarn::Archive::validate_archive_path(raw, is_directory, limits);
        if (!validated) {
            check(validated.error().message.size() <= 1024);
            continue;
        }
        check_accepted_path(*validated, limits);
        // A refused entry stays out of both sets, so later entries are compared only with recorded
        // ones.
        if (!tracker.record(*validated, is_directory)) continue;
        const std::string& path = validated->path;
        check(!entries.contains(path));
        // Visits each proper parent: for "a/b/c" these are "a" and "a/b", and neither may have
        // been recorded as a file.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            check(!files.contains(path.substr(0, slash)));
        }
        if (!is_directory) {
            // Covers the opposite order, where the child came first. The added slash keeps file
            // "a" from clashing with "ab" while still catching "a/b".
            for (const auto& other : entries) check(!other.starts_with(path + "/"));
            files.insert(path);
        }
        entries.insert(path);
    }
    return 0;
}
