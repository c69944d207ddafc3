// Shared pieces of the build-cache routes: file checks and read bounds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Registry/JsonBody.hpp"

namespace Zarn::Build::Registry::Detail {

// Whether `path` names a regular file, symbolic links followed; any failure counts as no.
[[nodiscard]] inline bool names_regular_file(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// What a cache read accepts: at least 16 MiB, and never less than an upload may hold, so that every
// stored object can be read back.
[[nodiscard]] inline std::uint64_t cache_read_limit(const RegistryConfig& config) noexcept {
    return std::max<std::uint64_t>(16777216, config.max_body_bytes);
}

}  // namespace Zarn::Build::Registry::Detail
