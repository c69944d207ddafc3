// Parsing of "/proc/<pid>/stat" records: whitespace-separated fields after the command name.
#include "System/Process/ProcStat.hpp"

#include "Zarn/Str/Str.hpp"

namespace Zarn::Process::Detail {

namespace {

void skip_blanks(std::string_view& text) noexcept { text = Str::trim_ascii_start(text); }

// Skips blanks, then reads an optionally signed decimal integer that fits in 64 bits and ends at
// the first byte that is not a digit.
[[nodiscard]] std::optional<long long> take_integer(std::string_view& text) noexcept {
    skip_blanks(text);
    const std::size_t digits_at = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
    const std::string_view number = text.substr(0, text.find_first_not_of("0123456789", digits_at));
    const auto value = Str::parse_signed(number, {.plus_sign = true});
    if (!value) return std::nullopt;
    text.remove_prefix(number.size());
    return *value;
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
