// The recursive-descent state machine behind Zarn::Json::Strict::parse.
#pragma once

#include "Json/ParseFailure.hpp"
#include "Zarn/Json/Strict.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// The state of one parse. Each parse* member starts at the current offset, advances it past the
// construct and returns it; failures throw ParseFailure with the fixed message and offset.
struct Parser {
    std::string_view text;
    std::uint64_t max_depth = 0;
    bool allow_float = true;
    std::size_t offset = 0;

    [[nodiscard]] Value parseValue(std::uint64_t depth);
    [[nodiscard]] Value parseObject(std::uint64_t depth);
    [[nodiscard]] std::string parseString();
    [[nodiscard]] Value parseNumber();

    [[noreturn]] void fail(std::string_view message) const;

    void skip_whitespace() noexcept;
    [[nodiscard]] bool at_end() const noexcept { return offset >= text.size(); }

private:
    [[nodiscard]] Value parseArray(std::uint64_t depth);
    [[nodiscard]] Value parseLiteral();
    void skip_whitespace_expecting_more();
    // Consumes four hex digits of a \u escape.
    [[nodiscard]] std::uint32_t read_hex4();
    void append_unicode_escape(std::string& out);
    // Consumes one byte that must be `expected`, failing with `message` one past a different byte.
    void expect_byte(char expected, std::string_view message);
    void consume_digits() noexcept;
};

} // namespace Zarn::Json::Strict::Detail
