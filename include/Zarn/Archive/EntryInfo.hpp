// EntryInfo: one archive entry as readers, listings and staged trees report it.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn::Archive {

enum class EntryType : std::uint8_t {
    File = 0,
    Directory = 1,
    Symlink = 2,
    Hardlink = 3,
    Special = 4,  // device, FIFO, socket or any other kind
};

struct EntryInfo {
    std::string path;  // validated, without a trailing slash
    EntryType type = EntryType::File;
    std::uint64_t size = 0;     // declared size; 0 for a directory
    std::uint32_t mode = 0644;  // normalised: 0755 for directories and executable files, else 0644
    bool executable = false;
    bool accepted = true;  // false only in forensic listings
    std::string note;      // why a forensic listing refused the entry

    friend bool operator==(const EntryInfo&, const EntryInfo&) = default;
};

// The normalised permission bits of a regular file with the archive's permission bits `perm`.
[[nodiscard]] constexpr bool has_execute_bit(std::uint32_t perm) noexcept { return (perm & 0111U) != 0; }
[[nodiscard]] constexpr std::uint32_t normalized_file_mode(std::uint32_t perm) noexcept {
    return has_execute_bit(perm) ? 0755U : 0644U;
}

}  // namespace Zarn::Archive
