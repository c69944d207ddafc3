// Deterministic source archives: create_deterministic_tar over explicit files and
// create_source_package over a source directory.
//
//   auto digest = ZARN_TRY(create_source_package(project_dir, out_dir / "pkg-1.0.0.tar", 1700000000));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Build/Package/ArchiveEntrySpec.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// Names left out of a source package at any depth (a directory with everything below it, or a file).
inline constexpr const char* kSourcePackageExclusions[] = {".git",  ".qel",    "keys",    ".env",
                                                           "build", ".serena", "WG.conf", ".cache"};

// Writes an uncompressed tar of `specs` with the archive engine's own writer: regular files only,
// sorted bytewise by archive path, owner and group 0, every mtime `mtime` (negative: 0), mode & 0777.
// Same specs in any order and the same mtime give identical bytes. The engine's default limits
// apply (10000 entries, 512 MiB per file, 2 GiB in total) and every path must pass its path
// policy. Nothing is left at `output` when creation fails. Returns the file's lowercase hex SHA-256.
[[nodiscard]] Result::Result<std::string> create_deterministic_tar(const std::filesystem::path& output,
                                                                   std::vector<ArchiveEntrySpec> specs,
                                                                   std::int64_t mtime);

// Archives the regular files below `source_directory` (symbolic links and everything behind a linked
// directory left out, as are the excluded names and `output` itself) as 0755 when any execute bit is
// set, else 0644, through create_deterministic_tar. A directory that cannot be opened for lack of
// permission is skipped; any other error of the walk fails the call, so no file goes missing silently.
[[nodiscard]] Result::Result<std::string> create_source_package(const std::filesystem::path& source_directory,
                                                                const std::filesystem::path& output,
                                                                std::int64_t mtime);

}  // namespace Zarn::Build::Package
