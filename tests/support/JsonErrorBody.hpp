// Checks an API error body by parsing it with the strict JSON parser.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace Zarn::Testing {

// Success when `body` is {"error":{"code":code,"message":message}} followed by one line feed,
// judged on the parsed value, so escaping is checked by a real reader.
// Usage: EXPECT_TRUE(is_json_error(response.body, "not_found", "asset not found"));
[[nodiscard]] ::testing::AssertionResult is_json_error(std::string_view body, std::string_view code,
                                                       std::string_view message);

}  // namespace Zarn::Testing
