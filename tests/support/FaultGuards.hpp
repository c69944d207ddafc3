// Fault injection in tests: every area offers one seam of one shape, a guard.
//
// A guard installs the area's faults on the calling thread when it is built and puts the previous
// ones back when it is destroyed: guards nest strictly, are neither copied nor moved, and never
// reach another thread. One guard type per area:
//
//   Crypto      Zarn::Crypto::ScopedFaultGuard guard({FaultOperation::HasherFinalize, CryptoErrorCode::BackendFailure, 0});
//   Archive     Zarn::Archive::ArchiveFaultGuard guard(FaultPoint::StageCleanupFailure);
//   FileSystem  Zarn::FileSystem::detail::testing::FileSystemFaultGuard guard({.entropy = [] { return 7; }});
//   Platform    Zarn::Build::Platform::detail::testing::PlatformFaultGuard guard({.copy_sync = hook});
//
// The one seam of another shape is `Zarn::FileSystem::ReplaceOptions::fault_hook`: it belongs to
// replace_file's interface and comes with each call, so it needs no guard.
#pragma once

#include "Build/Platform/FileOpsTesting.hpp"
#include "System/FileSystemTesting.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
