// ReadLimits validation.
#include "Zarn/Archive/ReadLimits.hpp"

#include "Zarn/Archive/Error.hpp"

namespace Zarn::Archive {

// Accepts a set of limits only when each field checked here is non-zero, with max_entries alone
// allowed to be zero when allow_zero_entries is set.
Result::Result<void> ReadLimits::validate() const {
    // With the flag and max_entries of 0, Reader still opens, but the first entry header is
    // refused.
    const bool entries_ok = max_entries != 0 || allow_zero_entries;
    const bool others_ok = max_file_bytes != 0 && max_total_bytes != 0 && max_compressed_bytes != 0 &&
                           max_metadata_bytes != 0 && io_chunk_bytes != 0 && max_path_bytes != 0 &&
                           max_component_bytes != 0 && max_path_components != 0;
    if (entries_ok && others_ok) return {};
    return Result::failure(make_archive_error(
        ArchiveErrorCode::InvalidArgument,
        "Archive::ReadLimits: limits must be non-zero unless allow_zero_entries is explicitly enabled"));
}

}  // namespace Zarn::Archive
