// The audit trail file: staged lines, one flush per request, rotation by size.
#include "Zarn/Build/Registry/AuditTrail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

Result::Error trail_error(std::string_view what, const std::filesystem::path& path, int error_number) {
    return System::errno_error(fmt::format("audit trail: cannot {} '{}'", what, path.native()), error_number);
}

// Whether the last byte of a non-empty file is a line feed; a file that cannot be read counts as
// ending mid-line, which costs at most one empty line.
bool ends_with_line_feed(int fd, std::uint64_t size) {
    char last = 0;
    return ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '\n';
}

// Writes `text` until done or refused; `written` counts the bytes that went out either way.
int write_some(int fd, std::string_view text, std::size_t& written) {
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            return errno;
        } else if (count == 0) {
            return EIO;
        }
    }
    return 0;
}

// The length of the first `written` bytes of `text` up to and including their last line feed.
std::size_t whole_lines_bytes(std::string_view text, std::size_t written) {
    const std::size_t last_feed = text.substr(0, written).rfind('\n');
    return last_feed == std::string_view::npos ? 0 : last_feed + 1;
}

// Whether anything is at `name` in `directory`; what cannot be inspected counts as there, so that it is
// not renamed over.
bool names_something(int directory, const std::filesystem::path& name) {
    struct stat status {};
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Reads `size` bytes at `offset` of `fd` into `into`, all of them or fails.
Result::Result<void> read_exactly(int fd, const std::filesystem::path& path, std::uint64_t offset, std::string& into,
                                  std::size_t size) {
    into.assign(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t count = ::pread(fd, into.data() + got, size - got, static_cast<off_t>(offset + got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Result::failure(trail_error("read", path, errno));
        // Only this process appends and nothing truncates: a file that shrank is not the trail it was.
        if (count == 0) return Result::failure(trail_error("read", path, EIO));
        got += static_cast<std::size_t>(count);
    }
    return {};
}

// The file `name` in `directory`, which `path` names, opened for reading, a regular file; an empty
// handle when there is none. A FIFO there is refused, not waited on.
Result::Result<System::OwnedFd> open_for_reading(int directory, const std::filesystem::path& name,
                                                 const std::filesystem::path& path, std::uint64_t& size) {
    System::OwnedFd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return System::OwnedFd();
        return Result::failure(trail_error("open", path, errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Result::failure(trail_error("inspect", path, errno));
    if (!S_ISREG(status.st_mode)) return Result::failure(trail_error("read", path, EINVAL));
    size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

// Calls `visit(text, offset)` for each line of the file `name` in `directory` (`path`), its last
// first, until `visit` returns false. The file is read backwards kMaxTailBytes at a time, so that the
// cost follows the lines visited, not the file's size; a line longer than that is visited as empty (it
// is no entry). An unterminated last piece counts as a line; a missing file has none.
Result::Result<void> visit_lines_back(int directory, const std::filesystem::path& name,
                                      const std::filesystem::path& path,
                                      const std::function<bool(std::string_view, std::uint64_t)>& visit) {
    std::uint64_t start = 0;
    const System::OwnedFd file = ZARN_TRY(open_for_reading(directory, name, path, start));
    if (!file) return {};
    // `window` holds the bytes from `start` to the end of the line visited next.
    std::string window;
    std::string chunk;
    bool at_end_of_file = true;
    bool overlong = false;
    while (true) {
        if (const std::size_t feed = window.rfind('\n'); feed != std::string::npos) {
            const std::string_view text = overlong ? std::string_view() : std::string_view(window).substr(feed + 1);
            if (!visit(text, start + feed + 1)) return {};
            overlong = false;
            window.resize(feed);
            continue;
        }
        if (start == 0) {
            if (!window.empty() || overlong) visit(overlong ? std::string_view() : std::string_view(window), 0);
            return {};
        }
        if (window.size() >= AuditTrailLimits::kMaxTailBytes) {
            overlong = true;
            window.clear();
        }
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(start, AuditTrailLimits::kMaxTailBytes));
        ZARN_TRY(read_exactly(file.get(), path, start - size, chunk, size));
        start -= size;
        chunk += window;
        window.swap(chunk);
        // The line feed that ends the file ends its last line; it starts no empty one.
        if (std::exchange(at_end_of_file, false) && window.ends_with('\n')) window.pop_back();
    }
}

}  // namespace

AuditTrail::AuditTrail(std::filesystem::path path, std::uint64_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

AuditTrail::~AuditTrail() {
    // Lines left by a failed flush get one more chance at shutdown.
    if (staged_.empty()) return;
    if (auto flushed = flush(); !flushed) {
        Log::log_nothrow(Log::Level::Warning, "Registry", "{} audit entries not written: {}", staged_.size(),
                         Result::format_chain(flushed.error()));
    }
}

void AuditTrail::stage(std::string line) {
    staged_bytes_ += line.size() + 1;
    staged_.push_back(std::move(line));
    while (staged_bytes_ > AuditTrailLimits::kMaxStagedBytes && staged_.size() > 1) {
        staged_bytes_ -= staged_.front().size() + 1;
        staged_.pop_front();
        ++dropped_;
    }
}

bool AuditTrail::withdraw_last() {
    if (staged_.empty()) return false;
    staged_bytes_ -= staged_.back().size() + 1;
    staged_.pop_back();
    return true;
}

std::size_t AuditTrail::take_dropped() noexcept { return std::exchange(dropped_, 0); }

void AuditTrail::use_directory(int directory_fd) noexcept {
    forget_open_file();
    directory_ = directory_fd;
}

std::filesystem::path AuditTrail::name_of(const std::filesystem::path& file) const {
    return directory_ == AT_FDCWD ? file : file.filename();
}

std::filesystem::path AuditTrail::rotated_path(int index) const {
    std::filesystem::path rotated = path_;
    rotated += fmt::format(".{}", index);
    return rotated;
}

Result::Result<void> AuditTrail::flush() {
    if (staged_.empty()) return {};
    auto written = write_staged();
    // After the lines, whatever they met: a directory that cannot be flushed keeps no line from the file.
    flush_directory_entry();
    return written;
}

Result::Result<void> AuditTrail::write_staged() {
    if (file_ && !path_names_open_file()) forget_open_file();
    while (!staged_.empty()) {
        if (!file_) ZARN_TRY(open_live_file());
        // The lines that fit in one write and before the rotation size; a line that fits in no file goes
        // alone into an empty one.
        const std::size_t lead = ends_mid_line_ ? 1 : 0;
        std::string piece(lead, '\n');
        std::size_t lines = 0;
        for (const std::string& line : staged_) {
            const std::size_t longer = piece.size() + line.size() + 1;
            if (lines > 0 && longer > AuditTrailLimits::kMaxWriteBytes) break;
            if (file_bytes_ + longer > rotate_bytes_ && (lines > 0 || file_bytes_ > 0)) break;
            piece += line;
            piece += '\n';
            ++lines;
        }
        if (lines == 0) {
            ZARN_TRY(rotate());
            continue;
        }
        Appended appended = append_durably(piece);
        // The lines within the bytes kept are written; the line feed owed to a torn line comes first.
        for (std::size_t at = lead; lines > 0 && at + staged_.front().size() + 1 <= appended.kept_bytes; --lines) {
            at += staged_.front().size() + 1;
            staged_bytes_ -= staged_.front().size() + 1;
            staged_.pop_front();
        }
        if (appended.error) return Result::failure(std::move(*appended.error));
    }
    return {};
}

Result::Result<std::vector<AuditTrailLine>> AuditTrail::last_lines(
    std::size_t max_lines, const std::function<bool(std::string_view)>& wanted) const {
    std::vector<AuditTrailLine> lines;
    // A live file begun lately (or torn before its first line was whole) continues the newest rotated one.
    const std::filesystem::path files[] = {path_, rotated_path(1)};
    for (const std::filesystem::path& file : files) {
        if (lines.size() >= max_lines) break;
        ZARN_TRY(visit_lines_back(directory_, name_of(file), file, [&](std::string_view text, std::uint64_t offset) {
            if (wanted(text))
                lines.push_back(AuditTrailLine{.text = std::string(text), .file = file, .offset = offset});
            return lines.size() < max_lines;
        }));
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

Result::Result<std::uint64_t> AuditTrail::line_number(const AuditTrailLine& line) const {
    std::uint64_t size = 0;
    const System::OwnedFd file = ZARN_TRY(open_for_reading(directory_, name_of(line.file), line.file, size));
    if (!file || size < line.offset) return Result::failure(trail_error("read", line.file, EIO));
    std::uint64_t number = 1;
    std::string chunk;
    for (std::uint64_t at = 0; at < line.offset;) {
        const auto size_read =
            static_cast<std::size_t>(std::min<std::uint64_t>(line.offset - at, AuditTrailLimits::kMaxTailBytes));
        ZARN_TRY(read_exactly(file.get(), line.file, at, chunk, size_read));
        number += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        at += size_read;
    }
    return number;
}

Result::Result<void> AuditTrail::open_live_file() {
    constexpr int kAppend = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    const std::filesystem::path name = name_of(path_);
    System::OwnedFd file(::openat(directory_, name.c_str(), kAppend));
    if (!file && errno == ENOENT) {
        file = System::OwnedFd(
            ::openat(directory_, name.c_str(), kAppend | O_CREAT | O_EXCL, AuditTrailLimits::kFileMode));
        // A file created now is durable only once its directory entry is.
        if (file) directory_unflushed_ = true;
    }
    if (!file) return Result::failure(trail_error("open", path_, errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Result::failure(trail_error("inspect", path_, errno));
    if (!S_ISREG(status.st_mode)) return Result::failure(trail_error("append to", path_, EINVAL));
    // Private whatever the umask or an earlier hand made of it, like the metadata document.
    if ((status.st_mode & 07777) != AuditTrailLimits::kFileMode &&
        ::fchmod(file.get(), AuditTrailLimits::kFileMode) != 0) {
        return Result::failure(trail_error("restrict", path_, errno));
    }
    file_bytes_ = static_cast<std::uint64_t>(status.st_size);
    file_device_ = status.st_dev;
    file_inode_ = status.st_ino;
    ends_mid_line_ = file_bytes_ > 0 && !ends_with_line_feed(file.get(), file_bytes_);
    file_ = std::move(file);
    return {};
}

AuditTrail::Appended AuditTrail::append_durably(const std::string& piece) {
    std::size_t written = 0;
    const int write_error = write_some(file_.get(), piece, written);
    // A write cut short keeps its whole lines: cut back to the last line feed it wrote, so that the
    // retry neither repeats nor tears a line.
    const std::size_t kept = write_error == 0 ? written : whole_lines_bytes(piece, written);
    if (kept < written && ::ftruncate(file_.get(), static_cast<off_t>(file_bytes_ + kept)) != 0) {
        // Reopening reads the file's end afresh.
        forget_open_file();
        return Appended{.kept_bytes = 0, .error = trail_error("append to", path_, write_error)};
    }
    if (kept > 0) {
        if (const int flush_error = FileSystem::detail::fsync_eintr(file_.get()); flush_error != 0) {
            // What reached the disk is unknown: back to the lines known to be whole.
            if (::ftruncate(file_.get(), static_cast<off_t>(file_bytes_)) != 0) forget_open_file();
            return Appended{.kept_bytes = 0, .error = trail_error("flush", path_, flush_error)};
        }
        file_bytes_ += kept;
        ends_mid_line_ = false;
    }
    if (write_error != 0) return Appended{.kept_bytes = kept, .error = trail_error("append to", path_, write_error)};
    return Appended{.kept_bytes = kept, .error = std::nullopt};
}

Result::Result<void> AuditTrail::rotate() {
    forget_open_file();
    // Only the rotated files below the first missing one move up, the newest last: a crash between two
    // renames leaves a gap that the next rotation fills, and no file is ever renamed over another but
    // the oldest, when every place is taken.
    int first_free = 1;
    while (first_free <= AuditTrailLimits::kKeptFiles &&
           names_something(directory_, name_of(rotated_path(first_free)))) {
        ++first_free;
    }
    for (int index = std::min(first_free, AuditTrailLimits::kKeptFiles) - 1; index >= 0; --index) {
        const std::filesystem::path from = index == 0 ? path_ : rotated_path(index);
        if (::renameat(directory_, name_of(from).c_str(), directory_, name_of(rotated_path(index + 1)).c_str()) != 0 &&
            errno != ENOENT) {
            return Result::failure(trail_error("rotate", from, errno));
        }
    }
    // Flushed with the new live file's name, after its lines.
    directory_unflushed_ = true;
    return {};
}

void AuditTrail::flush_directory_entry() noexcept {
    if (!directory_unflushed_) return;
    const std::filesystem::path directory = FileSystem::detail::parent_or_dot(path_);
    auto flushed = directory_ == AT_FDCWD ? Platform::fsync_directory(directory)
                                          : Platform::fsync_directory(directory_, directory);
    if (!flushed) {
        Log::log_nothrow(Log::Level::Warning, "Registry",
                         "audit trail: '{}' is written, but the directory that names it cannot be flushed to disk, "
                         "so a crash may lose the file (tried again at the next write): {}",
                         path_.native(), Result::format_chain(flushed.error()));
        return;
    }
    directory_unflushed_ = false;
}

bool AuditTrail::path_names_open_file() const noexcept {
    struct stat status {};
    return ::fstatat(directory_, name_of(path_).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == file_device_ && status.st_ino == file_inode_;
}

void AuditTrail::forget_open_file() noexcept {
    file_ = System::OwnedFd();
    file_bytes_ = 0;
    ends_mid_line_ = false;
}

}  // namespace Zarn::Build::Registry
