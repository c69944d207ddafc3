// Response bodies served straight from files: opening a bounded regular file as an HttpFileBody.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// The whole of the regular file at `path` (symbolic links followed) as a file body, or nothing when
// it cannot be opened, is not a regular file or holds more than `max_bytes`. The file is opened
// without blocking, so a FIFO in its place cannot hold the caller.
[[nodiscard]] std::optional<HttpFileBody> open_file_body(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace Zarn::Build::Registry::Detail
