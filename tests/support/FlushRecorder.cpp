// FlushRecorder: the build layer's flush seam, recording and failing flushes.
#include "support/FlushRecorder.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace ZarnTest {

namespace seam = Zarn::Build::Platform::detail::testing;

// Records file and directory flushes through the platform's fault seam: a hook that returns
// nullopt lets the flush run, and one that returns an errno value makes it fail. Both hooks write
// to this object's lists, so it must stay at one address while the guard lives.
FlushRecorder::FlushRecorder(std::vector<std::filesystem::path> failing)
    : failing_(std::move(failing)),
      guard_(
          seam::PlatformFaults{.directory_sync = [this](const std::filesystem::path& directory) -> std::optional<int> {
                                   directories_.push_back(directory);
                                   // Paths are compared as spelled, not resolved: `a/b` does not
                                   // match `a/b/`.
                                   if (std::ranges::find(failing_, directory) != failing_.end()) return EIO;
                                   return std::nullopt;
                               },
                               .file_sync = [this](const std::filesystem::path& file) -> std::optional<int> {
                                   files_.push_back(file);
                                   return std::nullopt;
                               }}) {}

}  // namespace ZarnTest
