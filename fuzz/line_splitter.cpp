// Fuzzes the line splitter and the line-length counter fed in chunks: the lines and the overrun
// count must equal those of a reference splitter run over the whole input at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "System/Process/PipeIo.hpp"

namespace {

struct Split {
    std::vector<std::string> lines;
    std::uint64_t overruns = 0;
};

Split reference_split(std::string_view input, std::uint64_t max_line_bytes) {
    Split split;
    std::size_t start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '\n') continue;
        std::string line(input.substr(start, i - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        split.lines.push_back(std::move(line));
        start = i + 1;
    }
    if (start < input.size()) split.lines.emplace_back(input.substr(start));
    if (max_line_bytes > 0) {
        std::uint64_t length = 0;
        for (const char c : input) {
            length = c == '\n' ? 0 : length + 1;
            if (c != '\n' && length > max_line_bytes) ++split.overruns;
        }
    }
    return split;
}

}  // namespace

// Input layout: one byte for the line limit, one byte seeding the chunk sizes, then the data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t max_line_bytes = data[0] % 16;
    std::uint32_t seed = data[1] | 1u;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    Split chunked;
    std::string buffer;
    std::size_t offset = 0;
    std::uint64_t running = 0;
    const Zarn::Process::Detail::LineCallback collect = [&](std::string_view line) {
        chunked.lines.emplace_back(line);
    };
    for (std::size_t at = 0; at < input.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(1 + (seed >> 16) % 17, input.size() - at);
        const std::string_view chunk = input.substr(at, length);
        chunked.overruns += Zarn::Process::Detail::count_line_overruns(chunk, max_line_bytes, running);
        buffer.append(chunk);
        Zarn::Process::Detail::emit_lines_from_offset(buffer, offset, collect, false);
        at += length;
    }
    Zarn::Process::Detail::emit_lines_from_offset(buffer, offset, collect, true);

    const Split expected = reference_split(input, max_line_bytes);
    if (chunked.lines != expected.lines || chunked.overruns != expected.overruns || offset != buffer.size())
        std::abort();
    return 0;
}
