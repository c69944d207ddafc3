// Parsing of "/proc/<pid>/stat" records: whitespace-separated fields after the command name.
#include "System/Process/ProcStat.hpp"

#include <charconv>

namespace Zarn::Process::Detail {

namespace {

[[nodiscard]] bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_blanks(std::string_view& text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Skips blanks, then reads an optionally signed decimal integer that fits in 64 bits.
[[nodiscard]] std::optional<long long> take_integer(std::string_view& text) noexcept {
    skip_blanks(text);
    std::size_t digits_at = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) digits_at = 1;
    if (text.size() <= digits_at || !is_digit(text[digits_at])) return std::nullopt;
    // from_chars takes '-' itself but not '+'.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    long long value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<ProcStatFields> parse_proc_stat(std::string_view record) noexcept {
    const auto close = record.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = record.substr(close + 1);
    skip_blanks(rest);
    if (rest.empty()) return std::nullopt;
    ProcStatFields fields;
    fields.state = rest.front();
    rest.remove_prefix(1);
    const auto parent = take_integer(rest);
    if (!parent) return std::nullopt;
    const auto group = take_integer(rest);
    if (!group) return std::nullopt;
    fields.parent_pid = *parent;
    fields.process_group = *group;
    return fields;
}

}  // namespace Zarn::Process::Detail
