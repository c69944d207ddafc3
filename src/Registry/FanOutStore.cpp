// Writes into the fan-out stores, durable down to a fan-out directory made for them.
#include "Registry/FanOutStore.hpp"

#include <system_error>

#include "Zarn/Build/Platform/FileOps.hpp"

namespace Zarn::Build::Registry::Detail {

Result::Result<void> place_in_fanout(const std::filesystem::path& path,
                                     const std::function<Result::Result<void>()>& write) {
    const std::filesystem::path fanout = path.parent_path();
    // One level only: the store directories exist from the start. A directory that cannot be made
    // here is left to the write, which reports the problem.
    std::error_code ignored;
    const bool made = std::filesystem::create_directory(fanout, ignored);
    Result::Result<void> placed = write();
    if (placed && made) placed = Platform::fsync_directory(fanout.parent_path());
    if (!placed && made) {
        // Best effort: left behind, they would pass a retry as stored and never be flushed.
        std::filesystem::remove(path, ignored);
        std::filesystem::remove(fanout, ignored);
    }
    return placed;
}

Result::Result<void> write_in_fanout(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode) {
    return place_in_fanout(path, [&] { return Platform::atomic_write_file(path, bytes, true, mode); });
}

}  // namespace Zarn::Build::Registry::Detail
