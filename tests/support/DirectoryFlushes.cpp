// A recorder of directory flushes through the platform's test seam.
#include "support/DirectoryFlushes.hpp"

#include <cerrno>
#include <optional>
#include <utility>

namespace ZarnTest {

namespace seam = Zarn::Build::Platform::detail::testing;

DirectoryFlushes::DirectoryFlushes(std::filesystem::path failing)
    : failing_(std::move(failing)),
      guard_(
          seam::PlatformFaults{.directory_sync = [this](const std::filesystem::path& directory) -> std::optional<int> {
              flushed.push_back(directory);
              if (!failing_.empty() && directory == failing_) return EIO;
              return std::nullopt;
          }}) {}

}  // namespace ZarnTest
