// The line splitter and the line-length counter behind the exchange's callbacks and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/Process/PipeIo.hpp"

namespace {

using Zarn::Process::Detail::count_line_overruns;
using Zarn::Process::Detail::emit_lines_from_offset;

TEST(ProcessPipeIo, LinesFromOffset) {
    struct Case {
        std::string buffer;
        bool final;
        std::vector<std::string> lines;
        std::size_t offset_after;
    };
    const std::vector<Case> cases = {
        {"a\r\n\nb\r", false, {"a", ""}, 4},
        {"a\r\n\nb\r", true, {"a", "", "b\r"}, 6},
        {"\r\n", false, {""}, 2},      // the lone carriage return of an otherwise empty line goes
        {"\r\r\n", false, {"\r"}, 3},  // only one carriage return is removed
        {"no newline", false, {}, 0},
        {"", true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        std::vector<std::string> lines;
        std::size_t offset = 0;
        emit_lines_from_offset(
            c.buffer, offset, [&](std::string_view line) { lines.emplace_back(line); }, c.final);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(offset, c.offset_after);
    }
    std::size_t offset = 1;
    emit_lines_from_offset("xy\nz", offset, {}, false);
    EXPECT_EQ(offset, 4u);  // an empty callback only moves the offset
}

TEST(ProcessPipeIo, LineLengthCarriesAcrossChunks) {
    std::uint64_t running = 0;
    EXPECT_EQ(count_line_overruns("0123", 5, running), 0u);
    EXPECT_EQ(count_line_overruns("45\n", 5, running), 1u);  // the sixth byte overruns
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(count_line_overruns("abcdefg", 5, running), 2u);
    EXPECT_EQ(count_line_overruns("abcdefg", 0, running), 0u);  // no limit
}

}  // namespace
