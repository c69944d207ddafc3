// Assertions shared by the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Zarn/Archive/Error.hpp"

namespace ZarnTest {

// Checks that `result` failed with the archive code and exact message.
template <typename R>
::testing::AssertionResult fails_with(const R& result, Zarn::Archive::ArchiveErrorCode code,
                                      const std::string& message) {
    if (result) return ::testing::AssertionFailure() << "succeeded, expected: " << message;
    const auto& error = result.error();
    if (error.domain != Zarn::Result::kArchiveDomain || error.code != static_cast<int>(code) ||
        error.message != message) {
        return ::testing::AssertionFailure()
               << "domain " << error.domain << " code " << error.code << " message '" << error.message
               << "', expected code " << static_cast<int>(code) << " message '" << message << "'";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ZarnTest
