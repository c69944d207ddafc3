// The inputs of archive creation: items to archive, the options, and the permission rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"

namespace Zarn::Archive {

// One item to archive. A directory ignores bytes, source_file and executable; a file's
// source_file, when present, wins over bytes.
struct CreateEntry {
    std::string path;
    EntryType type = EntryType::File;  // File or Directory; anything else is refused
    bool executable = false;
    std::vector<std::uint8_t> bytes;
    std::optional<std::filesystem::path> source_file;
    std::optional<std::uint32_t> mode;  // only the low nine bits are used
};

enum class Compression : std::uint8_t {
    None = 0,
    Zstd = 1,
    Gzip = 2,
};

struct CreationOptions {
    Compression compression = Compression::None;  // values other than Zstd and Gzip select no filter
    bool deterministic = true;                    // times, ids and owner names from these options; no gzip timestamp
    ReadLimits limits;
    std::stop_token stop;    // honoured at the start of each entry
    std::int64_t mtime = 0;  // seconds since the epoch; negative is written as 0
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool builtin_writer = false;  // takes effect only with Compression::None exactly
};

// The permission bits written for an entry, the same for both writers: an explicit mode
// masked with 0777; otherwise 0755 for a directory or an executable file, 0644 for others.
[[nodiscard]] constexpr std::uint32_t creation_mode(const CreateEntry& entry) noexcept {
    if (entry.mode) return *entry.mode & 0777U;
    if (entry.type == EntryType::Directory || entry.executable) return 0755U;
    return 0644U;
}

}  // namespace Zarn::Archive
