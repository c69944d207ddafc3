// Descriptor helpers shared inside the archive engine.
#pragma once

#include <cstdint>
#include <span>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

// Writes every byte of `data` to `fd`, retrying EINTR; bytes written before a failure stay.
[[nodiscard]] Result::Result<void> write_all_fd(int fd, std::span<const std::uint8_t> data);

}  // namespace Zarn::Archive::Detail
