// parse_inventory: header, line fields, path policy, limits; and the worker's confinement values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Archive/InventoryParser.hpp"
#include "Archive/WorkerConfinement.hpp"
#include "ArchiveTestUtil.hpp"

namespace {

using namespace Zarn::Archive;
using Code = ArchiveErrorCode;
using Zarn::Archive::Detail::parse_inventory;
using ZarnTest::fails_with;

// Feeds inventory text written by hand to parse_inventory and compares the resulting entries, or
// the error code and message, with fixed expectations. An inventory is a header line followed by
// lines of kind, size, octal mode and path, with single spaces between them. Broken syntax gives
// Corrupt, a refused path PolicyViolation, and too much of something LimitExceeded. The last three
// tests call the functions that turn a worker's time-out and size limits into a CPU limit, a file
// size limit and a deadline, mainly at the ends of their ranges where plain arithmetic would
// overflow.
const std::string kHeader = "ZARN_ARCHIVE_INVENTORY_V1\n";

struct RefusedInventory {
    std::string text;
    Code code;
    std::string message;
};

TEST(ArchiveInventory, RefusesMalformedTextWithTheFirstProblem) {
    // The message tells how far a line was read. "F 5 6" fails as a line, "F 123456" has no space
    // to end its size, and "F 5 644" has none to end its mode. Two spaces in a row make an empty
    // field, hence an invalid size or mode. Octal 40000000000 is 2^32, one past the largest mode,
    // and 648 has a digit that is not octal. A carriage return stays part of the path, since just
    // the newline ends a line.
    const std::vector<RefusedInventory> cases = {
        {"", Code::Corrupt, "Archive: invalid completion inventory header"},
        {"ZARN_ARCHIVE_INVENTORY_V2\n", Code::Corrupt, "Archive: invalid completion inventory header"},
        {"ZARN_ARCHIVE_INVENTORY_V1 \n", Code::Corrupt, "Archive: invalid completion inventory header"},
        {"\n" + kHeader, Code::Corrupt, "Archive: invalid completion inventory header"},
        {kHeader + "X 5 644 a\n", Code::Corrupt, "Archive: malformed inventory line"},
        {kHeader + "F 5 6\n", Code::Corrupt, "Archive: malformed inventory line"},
        {kHeader + "F5 644 a\n", Code::Corrupt, "Archive: malformed inventory line"},
        {kHeader + "f 5 644 a\n", Code::Corrupt, "Archive: malformed inventory line"},
        {kHeader + "F 123456\n", Code::Corrupt, "Archive: malformed inventory size field"},
        {kHeader + "F 5 644\n", Code::Corrupt, "Archive: malformed inventory mode/path field"},
        {kHeader + "F 5 644 \n", Code::Corrupt, "Archive: malformed inventory mode/path field"},
        {kHeader + "F 12345 \n", Code::Corrupt, "Archive: malformed inventory mode/path field"},
        {kHeader + "F x 644 a\n", Code::Corrupt, "Archive: invalid inventory size"},
        {kHeader + "F -1 644 a\n", Code::Corrupt, "Archive: invalid inventory size"},
        {kHeader + "F +1 644 a\n", Code::Corrupt, "Archive: invalid inventory size"},
        {kHeader + "F  644 a\n", Code::Corrupt, "Archive: invalid inventory size"},
        {kHeader + "F 18446744073709551616 644 a\n", Code::Corrupt, "Archive: invalid inventory size"},
        {kHeader + "F 5 648 a\n", Code::Corrupt, "Archive: invalid inventory mode"},
        {kHeader + "F 5  ab\n", Code::Corrupt, "Archive: invalid inventory mode"},
        {kHeader + "F 5 40000000000 a\n", Code::Corrupt, "Archive: invalid inventory mode"},
        {kHeader + "F 1 644 ../a\n", Code::PolicyViolation, "Archive: unsafe path component in '../a'"},
        {kHeader + "F 1 644 /etc/passwd\n", Code::PolicyViolation,
         "Archive: absolute or non-normal path '/etc/passwd'"},
        {kHeader + "F 1 644 a/\n", Code::PolicyViolation, "Archive: regular file path ends with '/': 'a/'"},
        {kHeader + "F 1 644 a\r\n", Code::PolicyViolation, "Archive: unsafe characters in path 'a\\r'"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(parse_inventory(c.text, {}), c.code, c.message)) << c.text;
    }
}

TEST(ArchiveInventory, PassesOnThePathTrackersRefusals) {
    // Both lines are valid alone; the second is refused because the path is already taken.
    const auto duplicate = parse_inventory(kHeader + "F 1 644 a\nF 1 644 a\n", {});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, static_cast<int>(Code::PolicyViolation));
    // The first line makes "a" a file, so it cannot also be the parent of a/b.
    const auto file_as_parent = parse_inventory(kHeader + "F 1 644 a\nF 1 644 a/b\n", {});
    ASSERT_FALSE(file_as_parent);
    EXPECT_EQ(file_as_parent.error().code, static_cast<int>(Code::PolicyViolation));
}

TEST(ArchiveInventory, ReadsEntriesInFileOrder) {
    // Blank lines are skipped, leading zeros in a mode change nothing, and the path runs to the
    // end of the line, so "d/a b" keeps its space.
    const auto entries =
        parse_inventory(kHeader + "D 0 755 d\n\nF 5 0644 d/a b\n\n\nF 7 755 run.sh\nD 0 00755 e\n\n", {}).value();
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0], (EntryInfo{"d", EntryType::Directory, 0, 0755, false, true, ""}));
    EXPECT_EQ(entries[1], (EntryInfo{"d/a b", EntryType::File, 5, 0644, false, true, ""}));
    // The first flag is true for this file alone: the directories also have mode 0755, yet theirs
    // stays false.
    EXPECT_EQ(entries[2], (EntryInfo{"run.sh", EntryType::File, 7, 0755, true, true, ""}));
    EXPECT_EQ(entries[3], (EntryInfo{"e", EntryType::Directory, 0, 0755, false, true, ""}));
}

TEST(ArchiveInventory, AcceptsAHeaderAloneAndTheLargestFields) {
    EXPECT_TRUE(parse_inventory(kHeader, {}).value().empty());
    EXPECT_TRUE(parse_inventory("ZARN_ARCHIVE_INVENTORY_V1", {}).value().empty());
    EXPECT_TRUE(parse_inventory(kHeader + "\n\n", {}).value().empty());
    // Octal 37777777777 is 2^32 - 1. A directory line can carry the largest size because directory
    // sizes do not count towards the byte limits.
    const auto entries = parse_inventory(kHeader + "D 18446744073709551615 37777777777 d\n", {}).value();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].size, UINT64_MAX);
    EXPECT_EQ(entries[0].mode, UINT32_MAX);
}

TEST(ArchiveInventory, KeepsEntryCountSizesAndTextWithinTheLimits) {
    ReadLimits one_entry;
    one_entry.max_entries = 1;
    // The blank line is not an entry; the second file is what goes over the limit of one.
    EXPECT_TRUE(fails_with(parse_inventory(kHeader + "F 1 644 a\n\nF 1 644 b\n", one_entry), Code::LimitExceeded,
                           "Archive: inventory entry count exceeds limit"));
    EXPECT_TRUE(parse_inventory(kHeader + "F 1 644 a\n\n", one_entry));

    ReadLimits small_files;
    small_files.max_file_bytes = 4;
    small_files.max_total_bytes = 7;
    // Limits are inclusive: 4 + 3 reaches the total of 7 exactly, and the directory's 99 is left
    // out of the sum.
    EXPECT_TRUE(parse_inventory(kHeader + "F 4 644 a\nF 3 644 b\nD 99 755 d\n", small_files));
    // 5 bytes would fit the total of 7 but not the limit of 4 for one file.
    EXPECT_TRUE(fails_with(parse_inventory(kHeader + "F 5 644 a\n", small_files), Code::LimitExceeded,
                           "Archive: inventory byte totals exceed limit"));
    // Here each file fits by itself and the sum of 8 is too large; both failures share one
    // message.
    EXPECT_TRUE(fails_with(parse_inventory(kHeader + "F 4 644 a\nF 4 644 b\n", small_files), Code::LimitExceeded,
                           "Archive: inventory byte totals exceed limit"));

    // The header's 26 bytes and three newlines make 29, so a limit of 29 passes and 28 fails,
    // although there are no entries at all.
    const std::string text = kHeader + "\n\n\n";
    ReadLimits exact;
    exact.max_metadata_bytes = text.size();
    EXPECT_TRUE(parse_inventory(text, exact));
    exact.max_metadata_bytes = text.size() - 1;
    EXPECT_TRUE(
        fails_with(parse_inventory(text, exact), Code::LimitExceeded, "Archive: inventory exceeds metadata limit"));
}

TEST(ArchiveInventory, AppliesTheCallersPathLimits) {
    ReadLimits shallow;
    shallow.max_path_components = 2;
    // The path has three components; the 2 in the message is the caller's limit.
    EXPECT_TRUE(fails_with(parse_inventory(kHeader + "F 1 644 p/q/c.txt\n", shallow), Code::LimitExceeded,
                           "Archive: path exceeds 2 components: 'p/q/c.txt'"));
}

TEST(ArchiveWorkerLimits, CpuLimitCountsStartedSecondsPlusOne) {
    using Zarn::Archive::Detail::worker_cpu_limit_seconds;
    // Milliseconds are rounded up to seconds, then one is added: 1000 gives 1 + 1 = 2 and 1001
    // gives 2 + 1 = 3. For UINT64_MAX the division leaves a remainder, hence the + 2; rounding up
    // by adding 999 first would wrap.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 1}, {1, 2}, {999, 2}, {1000, 2}, {1001, 3}, {60000, 61}, {UINT64_MAX, UINT64_MAX / 1000 + 2},
    };
    for (const auto& [timeout, seconds] : cases) EXPECT_EQ(worker_cpu_limit_seconds(timeout), seconds) << timeout;
}

TEST(ArchiveWorkerLimits, FileSizeLimitSaturatesAtInfinity) {
    using Zarn::Archive::Detail::kUnlimited;
    using Zarn::Archive::Detail::worker_file_size_limit;
    // The larger of the two arguments counts, plus 1048576 bytes.
    EXPECT_EQ(worker_file_size_limit(10, 20), 20U + 1048576U);
    EXPECT_EQ(worker_file_size_limit(536870912, 8388608), 536870912U + 1048576U);
    // This sum lands exactly on kUnlimited; the next case would pass it by one and must stay there
    // instead of wrapping to a tiny limit.
    EXPECT_EQ(worker_file_size_limit(kUnlimited - 1048576, 0), kUnlimited);
    EXPECT_EQ(worker_file_size_limit(kUnlimited - 1048575, 0), kUnlimited);
    EXPECT_EQ(worker_file_size_limit(0, kUnlimited), kUnlimited);
}

TEST(ArchiveWorkerLimits, DeadlineSaturatesAtTheLatestTimePoint) {
    using Zarn::Archive::Detail::worker_deadline;
    using TimePoint = std::chrono::steady_clock::time_point;
    using std::chrono::milliseconds;
    const TimePoint now(std::chrono::seconds(1000));
    EXPECT_EQ(worker_deadline(now, 0), now);
    EXPECT_EQ(worker_deadline(now, 1), now + milliseconds(1));
    EXPECT_EQ(worker_deadline(now, UINT64_MAX), TimePoint::max());
    // Leaves exactly 5 ms of room, so adding 5 is still exact and adding 6 saturates.
    const TimePoint late = TimePoint::max() - milliseconds(5);
    EXPECT_EQ(worker_deadline(late, 5), late + milliseconds(5));
    EXPECT_EQ(worker_deadline(late, 6), TimePoint::max());
    // With a start before the epoch, max() - now would itself overflow, so the remaining room
    // cannot be found by that subtraction. In the last case 1000000 ms is 1000 s, which brings
    // -1000 s exactly to the epoch.
    const TimePoint early(std::chrono::seconds(-1000));
    EXPECT_EQ(worker_deadline(early, UINT64_MAX / 2), TimePoint::max());
    EXPECT_EQ(worker_deadline(early, 1000000), early + milliseconds(1000000));
}

}  // namespace
