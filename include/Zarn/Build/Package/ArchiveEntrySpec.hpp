// ArchiveEntrySpec: one file to put into a source tar or a stored ZIP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Zarn::Build::Package {

struct ArchiveEntrySpec {
    std::string archive_path;           // relative, '/'-separated path inside the archive
    std::filesystem::path source_path;  // the file whose contents are stored
    std::uint32_t mode = 0644;          // only the permission bits (mode & 0777) reach the archive
};

}  // namespace Zarn::Build::Package
