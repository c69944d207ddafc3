// The thread-local fault point and its scoped guard.
#include "Zarn/Archive/FaultPoint.hpp"

namespace Zarn::Archive {
namespace {
thread_local FaultPoint current_point = FaultPoint::None;
}  // namespace

FaultPoint current_fault_point() noexcept { return current_point; }

ArchiveFaultGuard::ArchiveFaultGuard(FaultPoint point) noexcept : previous_(current_point) { current_point = point; }

ArchiveFaultGuard::~ArchiveFaultGuard() { current_point = previous_; }

}  // namespace Zarn::Archive
