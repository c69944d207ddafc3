// AuditTrail: the append-only file "audit.jsonl" that keeps every audit entry, one JSON object a line,
// long after the in-memory window has dropped it.
//
//   trail.stage(line);               // under the service mutex, as the entry is made
//   trail.withdraw_last();           // the change it recorded was taken back before the answer
//   if (auto flushed = trail.flush(); !flushed) { log it; the lines stay staged for the next flush }
//   auto lines = trail.last_lines(64, is_entry);  // at start: the trail's last entries
//
// Rotation by size: before a write would take "audit.jsonl" past the rotation size, it becomes
// "audit.jsonl.1", the older ".1" … ".6" move up by one and the oldest ".7" goes. A gap that a crash
// between two renames left stops the move: the files above it stay, and only when none is missing
// does the oldest go.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

// The limits of the trail, all in one place.
struct AuditTrailLimits {
    static constexpr std::uint64_t kRotateBytes = 64ULL * 1024 * 1024;
    // Rotated files kept beside the live one: "audit.jsonl.1" (newest) to "audit.jsonl.7" (oldest).
    static constexpr int kKeptFiles = 7;
    // Lines that could not be written wait for the next flush; past this many bytes the oldest of them
    // are given up, so that a disk that stays broken cannot grow the registry's memory without end.
    static constexpr std::size_t kMaxStagedBytes = 8U * 1024 * 1024;
    // Staged lines go out in writes of at most this many bytes of whole lines (a longer line alone), so
    // that a disk with some room takes what fits and the rest waits.
    static constexpr std::size_t kMaxWriteBytes = 64U * 1024;
    // last_lines reads a file backwards this much at a time; a longer line is no entry.
    static constexpr std::size_t kMaxTailBytes = 1024U * 1024;
    // The trail holds the same names and digests as the audit window of the metadata document.
    static constexpr std::uint32_t kFileMode = 0600;
};

// A line of the trail as last_lines found it: its text (without the line feed), the file that holds it
// and the byte at which it starts there.
struct AuditTrailLine {
    std::string text;
    std::filesystem::path file;
    std::uint64_t offset = 0;
};

// Not thread-safe: the service calls it with its mutex held. Only one process appends (the data
// directory is locked), so the file's size and whether it ends in a line feed are known once read.
class AuditTrail {
  public:
    // Touches no file: the live file is opened (and created) by the first flush.
    explicit AuditTrail(std::filesystem::path path, std::uint64_t rotate_bytes = AuditTrailLimits::kRotateBytes);
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;
    ~AuditTrail();

    // Queues one line: a JSON object without its line feed.
    void stage(std::string line);
    // Takes back the line staged last; false when nothing is staged (it was written already).
    bool withdraw_last();
    // Appends every staged line in writes of whole lines, each flushed (rotating first where needed). On
    // failure the lines written so far stay written and the others stay staged; a write cut short by a
    // full disk keeps the whole lines it wrote. The error names the file and the system's cause. The
    // directory is flushed only after it gained a name (a new live file, a rotation); when that flush
    // fails the lines are written all the same, a warning names the file, and the next flush tries again.
    [[nodiscard]] Result::Result<void> flush();
    // The trail's last lines that `wanted` accepts, oldest first and at most `max_lines` of them: read
    // backwards from the end of the live file, and on into "audit.jsonl.1" when the live file has fewer
    // (it was begun lately, or a crash came between rotating and writing), past any number of lines
    // that `wanted` refuses (torn or damaged ones); empty when there is no trail. A last piece without
    // its line feed counts as a line.
    [[nodiscard]] Result::Result<std::vector<AuditTrailLine>> last_lines(
        std::size_t max_lines, const std::function<bool(std::string_view)>& wanted) const;
    // The number, from 1, of the line that `line` (one of last_lines) is in its file, for messages.
    [[nodiscard]] Result::Result<std::uint64_t> line_number(const AuditTrailLine& line) const;
    // From now on reaches its files by their names in the directory open as `directory_fd` (borrowed: it
    // outlives the trail), the data directory as locked, wherever the path leads meanwhile; until
    // then, by their paths.
    void use_directory(int directory_fd) noexcept;

    [[nodiscard]] bool has_staged() const noexcept { return !staged_.empty(); }
    // Staged lines given up to the bound since the last call; the count restarts at 0.
    [[nodiscard]] std::size_t take_dropped() noexcept;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // "audit.jsonl.<index>", index 1 to kKeptFiles.
    [[nodiscard]] std::filesystem::path rotated_path(int index) const;
    // Lowered only by tests.
    void set_rotate_bytes(std::uint64_t bytes) noexcept { rotate_bytes_ = bytes; }

  private:
    // The body of flush, but for the directory's flush.
    [[nodiscard]] Result::Result<void> write_staged();
    [[nodiscard]] Result::Result<void> open_live_file();
    // Appends and flushes `piece`, whole lines after the line feed owed to a torn line. Returns the bytes
    // kept, which end on a line feed: all of them, or on a failed write those up to its last line feed.
    struct Appended {
        std::size_t kept_bytes = 0;
        std::optional<Result::Error> error;
    };
    [[nodiscard]] Appended append_durably(const std::string& piece);
    [[nodiscard]] Result::Result<void> rotate();
    // Flushes the directory while a name it gained is not yet known to be on disk; a failure is a warning.
    void flush_directory_entry() noexcept;
    void forget_open_file() noexcept;
    // Whether the path still names the open file; one moved away or replaced is opened afresh.
    [[nodiscard]] bool path_names_open_file() const noexcept;
    // How `file`, one of the trail's files, is reached from directory_.
    [[nodiscard]] std::filesystem::path name_of(const std::filesystem::path& file) const;

    std::filesystem::path path_;
    int directory_ = AT_FDCWD;
    std::uint64_t rotate_bytes_;
    std::deque<std::string> staged_;
    std::size_t staged_bytes_ = 0;
    std::size_t dropped_ = 0;
    System::OwnedFd file_;
    std::uint64_t file_bytes_ = 0;
    std::uint64_t file_device_ = 0;
    std::uint64_t file_inode_ = 0;
    // The file ends inside a line (a write cut short by a crash): the next line starts on its own.
    bool ends_mid_line_ = false;
    // The live file was created, or the trail rotated, and the directory has not been flushed since.
    bool directory_unflushed_ = false;
};

}  // namespace Zarn::Build::Registry
