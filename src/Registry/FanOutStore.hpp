// Writes into the stores that fan out over one directory level named by the first two characters of
// a key (cache blobs, action records, the release blobs of a backup and of a restore).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

// Places the object at `path`, whose parent is a fan-out directory of its store, through `write`:
// a durable write that flushes the file and the fan-out directory itself. A fan-out directory that
// is missing is made here, mode 0700, and the store directory that holds it is flushed after the write, so
// that a power loss after the caller's answer cannot drop the new directory with the object in it.
// When the write or that flush fails, the object that the write put there is removed again, in an
// existing fan-out directory too, and so is a new directory, so that a retry makes them anew and
// flushes once more; an object that stood there before and was not replaced stays. A write that
// succeeds without placing anything takes its new directory away with it. The caller serialises
// writes into one store.
[[nodiscard]] Result::Result<void> place_in_fanout(const std::filesystem::path& path,
                                                   const std::function<Result::Result<void>()>& write);

// place_in_fanout of a durable atomic write of `bytes` with `mode`.
[[nodiscard]] Result::Result<void> write_in_fanout(const std::filesystem::path& path, std::string_view bytes,
                                                   std::uint32_t mode);

}  // namespace Zarn::Build::Registry::Detail
