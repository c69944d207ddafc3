// The thrown form of a strict JSON failure, caught only at the boundaries of parse and serialize.
#pragma once

#include <cstdint>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// Deliberately no base class: nothing but the parse and serialize boundaries may catch it.
struct ParseFailure {
    std::uint64_t offset = 0;
    std::string_view message;  // always one of the fixed message literals
};

}  // namespace Zarn::Json::Strict::Detail
