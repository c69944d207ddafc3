// parse_inventory: reads a completion inventory that another process wrote, trusting nothing.
#pragma once

#include <string_view>
#include <vector>

#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

// Parses "ZARN_ARCHIVE_INVENTORY_V1" followed by "<D|F> <size> <octal mode> <path>" lines
// (blank lines skipped). Every path passes the path policy and a PathTracker (duplicates and
// conflicts refused); entry count, file sizes, their total and the text size stay within
// `limits`. Entries come back in file order.
[[nodiscard]] Result::Result<std::vector<EntryInfo>> parse_inventory(std::string_view text, const ReadLimits& limits);

}  // namespace Zarn::Archive::Detail
