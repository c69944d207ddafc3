// list_entries: the entries of a tar archive (plain, gzip, zstd), strictly or forensically.
#pragma once

#include <filesystem>
#include <vector>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

// Strict (`forensic` false): read through the Reader, failing at the first refused entry.
// Forensic: every entry is listed with a verdict (`accepted`, `note`); only unreadable
// input and exceeded limits end the listing. No data is returned in either mode.
[[nodiscard]] Result::Result<std::vector<EntryInfo>> list_entries(ByteSource& source, ReadLimits limits, bool forensic);
[[nodiscard]] Result::Result<std::vector<EntryInfo>> list_entries(const std::filesystem::path& path, ReadLimits limits,
                                                                  bool forensic);

}  // namespace Zarn::Archive
