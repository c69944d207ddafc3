// Test fixture: pins every temporary name of the calling thread to one entropy value.
#pragma once

#include <cstdint>
#include <functional>

#include "System/FileSystemTesting.hpp"

namespace Zarn::Testing {

struct FixedEntropy : FileSystem::detail::testing::ScopedSeam<decltype(&FileSystem::detail::testing::set_entropy_override),
                                                              std::function<std::uint64_t()>> {
    explicit FixedEntropy(std::uint64_t value)
        : ScopedSeam(&FileSystem::detail::testing::set_entropy_override, [value] { return value; }) {}
};

}  // namespace Zarn::Testing
