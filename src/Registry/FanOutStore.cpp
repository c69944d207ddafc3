// Writes into the fan-out stores, durable down to a fan-out directory made for them.
#include "Registry/FanOutStore.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>

#include "Zarn/Build/Platform/FileOps.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// Its owner's only, like the store that holds it (a backup's too); a umask can only narrow it.
constexpr mode_t kFanOutMode = 0700;

// The file that `path` names, by device and inode; none when nothing stands there (or it cannot be seen).
std::optional<std::pair<std::uint64_t, std::uint64_t>> standing_at(const std::filesystem::path& path) {
    const auto status = Platform::stat_lstat(path);
    if (!status || !status->exists) return std::nullopt;
    return std::pair{status->dev, status->ino};
}

}  // namespace

Result::Result<void> place_in_fanout(const std::filesystem::path& path,
                                     const std::function<Result::Result<void>()>& write) {
    const std::filesystem::path fanout = path.parent_path();
    // One level only: the store directories exist from the start. A directory that cannot be made
    // here is left to the write, which reports the problem.
    const bool made = ::mkdir(fanout.c_str(), kFanOutMode) == 0;
    const auto before = standing_at(path);
    Result::Result<void> placed = write();
    if (placed && made && standing_at(path) == before) {
        // The write placed nothing (a copy refused for its content): no empty directory stays behind.
        std::error_code ignored;
        std::filesystem::remove(fanout, ignored);
        return placed;
    }
    if (placed && made) placed = Platform::fsync_directory(fanout.parent_path());
    if (!placed) {
        // Best effort. What the failed write put in place (a flush of its directory failed after the
        // rename, say) may be in memory only, and left behind it would pass a retry as stored without
        // ever being flushed. What stood there before and was not replaced stays.
        std::error_code ignored;
        if (standing_at(path) != before) std::filesystem::remove(path, ignored);
        if (made) std::filesystem::remove(fanout, ignored);
    }
    return placed;
}

Result::Result<void> write_in_fanout(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode) {
    return place_in_fanout(path, [&] { return Platform::atomic_write_file(path, bytes, true, mode); });
}

}  // namespace Zarn::Build::Registry::Detail
