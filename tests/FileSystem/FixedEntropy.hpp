// Test fixture: pins every temporary name of the calling thread to one entropy value.
#pragma once

#include <cstdint>
#include <functional>

#include "System/FileSystemTesting.hpp"

namespace ZarnTest {

struct FixedEntropy : Zarn::FileSystem::detail::testing::ScopedSeam<decltype(&Zarn::FileSystem::detail::testing::set_entropy_override),
                                                              std::function<std::uint64_t()>> {
    explicit FixedEntropy(std::uint64_t value)
        : ScopedSeam(&Zarn::FileSystem::detail::testing::set_entropy_override, [value] { return value; }) {}
};

}  // namespace ZarnTest
