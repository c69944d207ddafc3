// set_timestamps_nofollow: sets a path's own access and modification times to the nanosecond.
#pragma once

#include <cstdint>
#include <filesystem>

#include "Zarn/Result/Result.hpp"

namespace Zarn::FileSystem {

// Sets the times of the entry itself: a symbolic link's own times change, its target's do not.
// Each nanoseconds value is 0..999999999, UTIME_NOW or UTIME_OMIT; seconds pass unchecked.
[[nodiscard]] Result::Result<void> set_timestamps_nofollow(const std::filesystem::path& path,
                                                           std::int64_t atime_seconds, std::int32_t atime_nanoseconds,
                                                           std::int64_t mtime_seconds, std::int32_t mtime_nanoseconds);

}  // namespace Zarn::FileSystem
