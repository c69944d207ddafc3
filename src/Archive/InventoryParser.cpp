// Parsing of the completion inventory read back from an extraction worker's stage.
#include "Archive/InventoryParser.hpp"

#include <cstdint>
#include <optional>

#include "Archive/Stage.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/PathPolicy.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Archive::Detail {

namespace {

constexpr std::size_t kShortestLine = 6;  // no shorter line can hold a letter and three fields

[[nodiscard]] Result::Error corrupt(std::string_view message) {
    return make_archive_error(ArchiveErrorCode::Corrupt, std::string(message));
}

[[nodiscard]] Result::Error limit(std::string_view message) {
    return make_archive_error(ArchiveErrorCode::LimitExceeded, std::string(message));
}

// The fields of one line as written, before any path check; `path` is a view into the inventory
// text.
struct InventoryLine {
    bool is_directory = false;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::string_view path;
};

// Splits one non-empty line into its four fields; only the first two spaces separate, so the
// path keeps any spaces of its own.
[[nodiscard]] Result::Result<InventoryLine> split_line(std::string_view line) {
    // The length test comes first and keeps the two index accesses in range.
    if (line.size() < kShortestLine || (line[0] != 'D' && line[0] != 'F') || line[1] != ' ') {
        return Result::failure(corrupt("Archive: malformed inventory line"));
    }
    // For "F 12 644 a b" the size ends at index 4 and the mode at index 8, which gives size 12,
    // mode 0644 and the path "a b".
    const std::size_t size_end = line.find(' ', 2);
    if (size_end == std::string_view::npos) return Result::failure(corrupt("Archive: malformed inventory size field"));
    const std::size_t mode_end = line.find(' ', size_end + 1);
    if (size_end + 1 == line.size() || mode_end == std::string_view::npos || mode_end + 1 == line.size()) {
        return Result::failure(corrupt("Archive: malformed inventory mode/path field"));
    }
    const auto size = Str::parse_unsigned(line.substr(2, size_end - 2));
    if (!size) return Result::failure(corrupt("Archive: invalid inventory size"));
    // The mode is octal, and the upper bound of UINT32_MAX means that the cast below loses no
    // bits.
    const auto mode =
        Str::parse_unsigned(line.substr(size_end + 1, mode_end - size_end - 1), {.max = UINT32_MAX, .base = 8});
    if (!mode) return Result::failure(corrupt("Archive: invalid inventory mode"));
    return InventoryLine{line[0] == 'D', *size, static_cast<std::uint32_t>(*mode), line.substr(mode_end + 1)};
}

// The next line of `text` from `offset` (without its '\n'), advancing `offset` past it.
[[nodiscard]] std::string_view next_line(std::string_view text, std::size_t& offset) {
    const std::size_t end = text.find('\n', offset);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(offset, stop - offset);
    // Moves past the line break, or to the end of the text when the last line has none, so each
    // call on remaining text makes progress and the caller's loop ends.
    offset = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

}  // namespace

Result::Result<std::vector<EntryInfo>> parse_inventory(std::string_view text, const ReadLimits& limits) {
    if (text.size() > limits.max_metadata_bytes) {
        return Result::failure(limit("Archive: inventory exceeds metadata limit"));
    }
    std::size_t offset = 0;
    // next_line returns a line without its '\n', so the constant's last character is left off for
    // the comparison.
    const std::string_view header = kInventoryHeader.substr(0, kInventoryHeader.size() - 1);
    if (text.empty() || next_line(text, offset) != header) {
        return Result::failure(corrupt("Archive: invalid completion inventory header"));
    }
    PathTracker tracker(limits.max_metadata_bytes);
    std::uint64_t declared_bytes = 0;
    std::vector<EntryInfo> entries;
    while (offset < text.size()) {
        const std::string_view line = next_line(text, offset);
        if (line.empty()) continue;
        // Tested before the line is parsed, so the first entry beyond the limit is refused
        // whatever it contains.
        if (entries.size() >= limits.max_entries) {
            return Result::failure(limit("Archive: inventory entry count exceeds limit"));
        }
        const InventoryLine fields = ZARN_TRY(split_line(line));
        auto path = ZARN_TRY(validate_archive_path(fields.path, fields.is_directory, limits));
        // The tracker needs the validated path before it is moved into the entry below.
        ZARN_TRY(tracker.record(path, fields.is_directory));
        if (!fields.is_directory) {
            // declared_bytes never exceeds the total limit, so the subtraction cannot wrap. With a
            // limit of 100 and 70 declared, a file of 31 is refused because 31 > 30.
            if (fields.size > limits.max_file_bytes || fields.size > limits.max_total_bytes - declared_bytes) {
                return Result::failure(limit("Archive: inventory byte totals exceed limit"));
            }
            declared_bytes += fields.size;
        }
        EntryInfo entry;
        entry.path = std::move(path.path);
        entry.type = fields.is_directory ? EntryType::Directory : EntryType::File;
        // A directory's size is kept as declared, although it is not counted in the total.
        entry.size = fields.size;
        entry.mode = fields.mode;
        // On a directory the execute bits mean permission to search it, so only files are marked
        // executable.
        entry.executable = !fields.is_directory && has_execute_bit(fields.mode);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace Zarn::Archive::Detail
