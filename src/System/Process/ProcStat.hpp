// Parsing of the "/proc/<pid>/stat" record: the fields that tell a process's state and group.
#pragma once

#include <optional>
#include <string_view>

namespace Zarn::Process::Detail {

struct ProcStatFields {
    char state = 0;
    long long parent_pid = 0;
    long long process_group = 0;
};

// Reads the state and the parent and group ids that follow the command name. The command name is
// chosen by the process itself and may hold ')', blanks and newlines, so the fields are taken
// after the last ')' of the whole record. Empty when that ')' is missing or a field does not parse.
[[nodiscard]] std::optional<ProcStatFields> parse_proc_stat(std::string_view record) noexcept;

}  // namespace Zarn::Process::Detail
