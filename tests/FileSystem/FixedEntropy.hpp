// Test fixture: pins every temporary name of the calling thread to one entropy value.
#pragma once

#include <cstdint>

#include "support/FaultGuards.hpp"

namespace ZarnTest {

struct FixedEntropy : Zarn::FileSystem::detail::testing::FileSystemFaultGuard {
    explicit FixedEntropy(std::uint64_t value) : FileSystemFaultGuard({.entropy = [value] { return value; }}) {}
};

}  // namespace ZarnTest
