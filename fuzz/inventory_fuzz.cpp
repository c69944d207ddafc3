// Fuzzes the completion-inventory parser with arbitrary text under small limits: no crash, and
// every accepted entry is a policy-valid, unique path of a declared kind, with the entry count,
// file sizes, their total and the text size within the limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "Archive/InventoryParser.hpp"
#include "Zarn/Archive/PathPolicy.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    Zarn::Archive::ReadLimits limits;
    limits.max_entries = provider.ConsumeIntegralInRange<std::uint64_t>(1, 64);
    limits.max_file_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 20);
    limits.max_total_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 21);
    limits.max_metadata_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 14);
    limits.max_path_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 256);
    limits.max_component_bytes = provider.ConsumeIntegralInRange<std::uint64_t>(1, 32);
    limits.max_path_components = provider.ConsumeIntegralInRange<std::uint64_t>(1, 8);
    // Most inputs start with the header, so the line parser is reached.
    std::string text = provider.ConsumeBool() ? "ZARN_ARCHIVE_INVENTORY_V1\n" : "";
    text += provider.ConsumeRemainingBytesAsString();

    const auto parsed = Zarn::Archive::Detail::parse_inventory(text, limits);
    if (!parsed) {
        check(!parsed.error().message.empty() && parsed.error().message.size() <= 1024);
        return 0;
    }
    check(text.size() <= limits.max_metadata_bytes);
    check(parsed->size() <= limits.max_entries);
    std::set<std::string> paths;
    std::uint64_t total = 0;
    for (const auto& entry : *parsed) {
        const bool is_directory = entry.type == Zarn::Archive::EntryType::Directory;
        check(is_directory || entry.type == Zarn::Archive::EntryType::File);
        const auto validated = Zarn::Archive::validate_archive_path(entry.path, is_directory, limits);
        check(validated.has_value() && validated->path == entry.path);
        check(paths.insert(entry.path).second);
        check(entry.accepted && entry.note.empty());
        check(entry.executable == (!is_directory && (entry.mode & 0111U) != 0));
        if (!is_directory) {
            check(entry.size <= limits.max_file_bytes);
            total += entry.size;
            check(total <= limits.max_total_bytes);
        }
    }
    return 0;
}
