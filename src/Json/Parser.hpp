// The recursive-descent state machine behind Zarn::Json::Strict::parse.
#pragma once

#include "Json/ParseFailure.hpp"
#include "Zarn/Json/Strict.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zarn::Json::Strict::Detail {

// The state of one parse. Each parse* member starts at the current offset, advances it past the
// construct and returns it; failures throw ParseFailure with the fixed message and offset.
struct Parser {
    std::string_view text;
    std::uint64_t max_depth = 0;
    bool allow_float = true;
    std::size_t offset = 0;
    // Elements and members of the open arrays and objects, innermost last: each container is
    // gathered here and then moved into storage of its exact size, one allocation per container.
    std::vector<Value> open_elements;
    std::vector<Object::value_type> open_members;
    // The key order of the open objects whose keys did not come in order, as member positions.
    std::vector<std::size_t> open_order;

    [[nodiscard]] Value parseValue(std::uint64_t depth);
    [[nodiscard]] Value parseObject(std::uint64_t depth);
    [[nodiscard]] std::string parseString();
    [[nodiscard]] Value parseNumber();

    [[noreturn]] void fail(std::string_view message) const;

    void skip_whitespace() noexcept;
    [[nodiscard]] bool at_end() const noexcept { return offset >= text.size(); }

  private:
    [[nodiscard]] Value parse_array(std::uint64_t depth);
    [[nodiscard]] Value parse_literal();
    void skip_whitespace_expecting_more();
    // Consumes four hex digits of a \u escape.
    [[nodiscard]] std::uint32_t read_hex4();
    void append_unicode_escape(std::string& out);
    // Consumes one byte that must be `expected`, failing with `message` one past a different byte.
    void expect_byte(char expected, std::string_view message);
    void consume_digits() noexcept;
};

}  // namespace Zarn::Json::Strict::Detail
