// create_stored_zip: a reproducible ZIP archive whose members are stored without compression.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Zarn/Build/Package/ArchiveEntrySpec.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// Format bounds without ZIP64; input beyond them is refused (LimitExceeded) before anything is read.
inline constexpr std::uint64_t kMaxZipMembers = 65535;
inline constexpr std::uint64_t kMaxZipNameBytes = 65535;
// Every member is read whole with this bound.
inline constexpr std::uint64_t kMaxZipMemberBytes = 16777216;

// Writes the members in the given order (names byte for byte, neither checked nor de-duplicated):
// stored, date 1980-01-01 00:00, Unix permissions mode & 0777, no extra fields or comment. The
// whole archive is built in memory and written once, durably, with mode 0644; a failed call
// leaves `output` untouched. An archive that would reach 4 GiB is refused.
[[nodiscard]] Result::Result<void> create_stored_zip(const std::filesystem::path& output,
                                                     const std::vector<ArchiveEntrySpec>& specs);

}  // namespace Zarn::Build::Package
