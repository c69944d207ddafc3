// ReadLimits: the bounds that every archive read, listing, creation and extraction obeys.
#pragma once

#include <cstdint>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

struct ReadLimits {
    std::uint64_t max_entries = 10000;
    bool allow_zero_entries = false;  // exempts max_entries alone from the non-zero rule
    std::uint64_t max_file_bytes = 512ULL << 20;
    std::uint64_t max_total_bytes = 2ULL << 30;
    std::uint64_t max_compressed_bytes = 1ULL << 30;
    std::uint64_t max_metadata_bytes = 8ULL << 20;
    std::uint64_t io_chunk_bytes = 65536;
    std::uint64_t max_path_bytes = 4096;
    std::uint64_t max_component_bytes = 255;
    std::uint64_t max_path_components = 64;

    // Every limit must be non-zero; max_entries may be 0 only with allow_zero_entries.
    [[nodiscard]] Result::Result<void> validate() const;
};

}  // namespace Zarn::Archive
