// Thread-local fault injection for the archive engine's durability, publication and cleanup code.
#pragma once

#include <cstdint>

namespace Zarn::Archive {

enum class FaultPoint : std::uint8_t {
    None = 0,
    PublishRenameUnsupported = 1,   // publish behaves as if renameat2 failed with ENOSYS
    PublishParentFsyncFailure = 2,  // publish treats the parent fsync after its rename as EIO
    StageCleanupFailure = 3,        // stage removal fails before touching the file system
    StageSyncFailure = 4,           // flushing a filled stage's files fails with EIO
    StageSyncfsUnsupported = 5,     // the stage's file system counts as one that syncfs does not flush entirely
};

// The calling thread's current fault point (None unless a guard set one).
[[nodiscard]] FaultPoint current_fault_point() noexcept;

// Sets the calling thread's fault point for its lifetime and restores the previous one;
// nested guards unwind in reverse order and other threads are never affected.
class ArchiveFaultGuard {
  public:
    explicit ArchiveFaultGuard(FaultPoint point) noexcept;
    ~ArchiveFaultGuard();
    ArchiveFaultGuard(const ArchiveFaultGuard&) = delete;
    ArchiveFaultGuard& operator=(const ArchiveFaultGuard&) = delete;

  private:
    FaultPoint previous_;
};

}  // namespace Zarn::Archive
