// The audit trail file: staged lines, one flush per request, rotation by size.
#include "Zarn/Build/Registry/AuditTrail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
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

std::filesystem::path AuditTrail::rotated_path(int index) const {
    std::filesystem::path rotated = path_;
    rotated += fmt::format(".{}", index);
    return rotated;
}

Result::Result<void> AuditTrail::flush() {
    if (staged_.empty()) return {};
    if (file_ && !path_names_open_file()) forget_open_file();
    while (!staged_.empty()) {
        if (!file_) ZARN_TRY(open_live_file());
        // The lines that fit before the rotation size; a line that fits in no file goes alone into an
        // empty one.
        std::string chunk = ends_mid_line_ ? "\n" : "";
        std::size_t lines = 0;
        for (const std::string& line : staged_) {
            const std::uint64_t after = file_bytes_ + chunk.size() + line.size() + 1;
            if (after > rotate_bytes_ && (lines > 0 || file_bytes_ > 0)) break;
            chunk += line;
            chunk += '\n';
            ++lines;
        }
        if (lines == 0) {
            ZARN_TRY(rotate());
            continue;
        }
        ZARN_TRY(append_durably(chunk));
        for (; lines > 0; --lines) {
            staged_bytes_ -= staged_.front().size() + 1;
            staged_.pop_front();
        }
    }
    return {};
}

Result::Result<void> AuditTrail::open_live_file() {
    System::OwnedFd file(
        ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, AuditTrailLimits::kFileMode));
    if (!file) return Result::failure(trail_error("open", path_, errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Result::failure(trail_error("inspect", path_, errno));
    if (!S_ISREG(status.st_mode)) return Result::failure(trail_error("append to", path_, EINVAL));
    // Private whatever the umask or an earlier hand made of it, like the metadata document.
    if ((status.st_mode & 07777) != AuditTrailLimits::kFileMode &&
        ::fchmod(file.get(), AuditTrailLimits::kFileMode) != 0) {
        return Result::failure(trail_error("restrict", path_, errno));
    }
    // A file created now is durable only once its directory entry is.
    ZARN_TRY(Platform::fsync_directory(FileSystem::detail::parent_or_dot(path_)));
    file_bytes_ = static_cast<std::uint64_t>(status.st_size);
    file_device_ = status.st_dev;
    file_inode_ = status.st_ino;
    ends_mid_line_ = file_bytes_ > 0 && !ends_with_line_feed(file.get(), file_bytes_);
    file_ = std::move(file);
    return {};
}

Result::Result<void> AuditTrail::append_durably(const std::string& chunk) {
    const auto bytes = std::as_bytes(std::span(chunk.data(), chunk.size()));
    int error_number = FileSystem::detail::write_all_eintr(file_.get(), bytes);
    std::string_view what = "append to";
    if (error_number == 0) {
        error_number = FileSystem::detail::fsync_eintr(file_.get());
        what = "flush";
    }
    if (error_number == 0) {
        file_bytes_ += chunk.size();
        ends_mid_line_ = false;
        return {};
    }
    // Cut back to the lines known to be whole, so that the retry neither repeats nor tears them; when
    // even that fails, reopening reads the file's end afresh.
    if (::ftruncate(file_.get(), static_cast<off_t>(file_bytes_)) != 0) forget_open_file();
    return Result::failure(trail_error(what, path_, error_number));
}

Result::Result<void> AuditTrail::rotate() {
    forget_open_file();
    for (int index = AuditTrailLimits::kKeptFiles - 1; index >= 1; --index) {
        const std::filesystem::path from = rotated_path(index);
        if (::rename(from.c_str(), rotated_path(index + 1).c_str()) != 0 && errno != ENOENT) {
            return Result::failure(trail_error("rotate", from, errno));
        }
    }
    if (::rename(path_.c_str(), rotated_path(1).c_str()) != 0 && errno != ENOENT) {
        return Result::failure(trail_error("rotate", path_, errno));
    }
    ZARN_TRY(Platform::fsync_directory(FileSystem::detail::parent_or_dot(path_)));
    return {};
}

bool AuditTrail::path_names_open_file() const noexcept {
    struct stat status {};
    return ::lstat(path_.c_str(), &status) == 0 && status.st_dev == file_device_ && status.st_ino == file_inode_;
}

void AuditTrail::forget_open_file() noexcept {
    file_ = System::OwnedFd();
    file_bytes_ = 0;
    ends_mid_line_ = false;
}

}  // namespace Zarn::Build::Registry
