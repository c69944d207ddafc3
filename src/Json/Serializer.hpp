// The recursive writer behind Zarn::Json::Strict::serialize.
#pragma once

#include "Zarn/Json/Strict.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// Appends the text of `value`, standing at `depth`, to `out`; throws ParseFailure on failure.
void serialize_value(std::string& out, const Value& value, std::uint64_t depth, std::uint64_t max_depth);

// Appends `text` as a quoted JSON string; throws ParseFailure (offset within `text`) before
// writing anything when `text` is not well-formed UTF-8.
void append_escaped_string(std::string& out, std::string_view text);

// Appends the shortest canonical form of a finite double.
void append_shortest_double(std::string& out, double x);

} // namespace Zarn::Json::Strict::Detail
