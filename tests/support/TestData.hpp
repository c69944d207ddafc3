// The shared test data (the JSON conformance corpus, published crypto vectors) kept beside the
// source tree, and the rule for tests that need it when it is not there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ZarnTest {

// The shared test data directory (the ZARN_TESTDATA_DIR environment variable when set, else the
// directory beside the source tree), or a path below it.
[[nodiscard]] std::filesystem::path testdata_path(std::string_view relative = {});

// Empty when the directory `relative` of the shared test data exists, else why a test needing it
// cannot run (naming the directory).
[[nodiscard]] std::string missing_testdata(std::string_view relative);

// True when the CI environment variable is set to something: a check that cannot run there is a failure.
[[nodiscard]] bool running_in_ci();

}  // namespace ZarnTest

// At the top of a test body: skips the test when the directory is absent (a clone without the
// shared data), fails it instead under CI, where a silent skip would hide checks that never ran.
#define ZARN_REQUIRE_TESTDATA(relative)                                                     \
    do {                                                                                    \
        if (const std::string why_ = ZarnTest::missing_testdata(relative); !why_.empty()) { \
            if (ZarnTest::running_in_ci()) FAIL() << why_;                                  \
            GTEST_SKIP() << why_;                                                           \
        }                                                                                   \
    } while (false)
