// parse_proc_stat: state, parent and group after the last ')' of a /proc/<pid>/stat record.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "System/Process/ProcStat.hpp"

namespace {

using Zarn::Process::Detail::parse_proc_stat;
using Zarn::Process::Detail::ProcStatFields;

TEST(ProcessProcStat, FieldsAfterTheLastParenthesis) {
    struct Case {
        std::string record;
        std::optional<ProcStatFields> expected;
    };
    const std::vector<Case> cases = {
        {"42 (sh) S 1 42 42 0 -1", ProcStatFields{'S', 1, 42}},
        {"42 (a) Z 9 9) R 7 8 1", ProcStatFields{'R', 7, 8}},    // ')' and fields inside the name
        {"42 (two\nlines) R 1 5\n", ProcStatFields{'R', 1, 5}},  // a newline inside the name
        {"42 (x)\tZ\t-1 +3", ProcStatFields{'Z', -1, 3}},
        {"42 (x) S 1 9223372036854775807", ProcStatFields{'S', 1, 9223372036854775807LL}},
        {"42 (x) S 1 9223372036854775808", std::nullopt},  // out of range
        {"42 (x) S 1", std::nullopt},                      // group missing
        {"42 (x) S 1 +-2", std::nullopt},
        {"42 (x)", std::nullopt},
        {"42 x S 1 2", std::nullopt},  // no ')'
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto parsed = parse_proc_stat(c.record);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->state, c.expected->state);
        EXPECT_EQ(parsed->parent_pid, c.expected->parent_pid);
        EXPECT_EQ(parsed->process_group, c.expected->process_group);
    }
}

}  // namespace
