// Byte sinks into memory and into files, and the write-all routine they share.
#include "Zarn/Archive/ByteSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Archive/FdIo.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Archive {

namespace Detail {

// Takes bytes into a capped vector or into a file and reports failures as archive errors. File
// writes go from FileByteSink through write_all_fd, which turns a non-zero errno number into an
// error. FileByteSink holds its descriptor behind a pointer, so a move hands it over and leaves
// the old sink closed. After a successful sync_and_close, write fails and a further close does
// nothing.
Result::Result<void> write_all_fd(int fd, std::span<const std::uint8_t> data) {
    const int error_number = FileSystem::detail::write_all_eintr(fd, std::as_bytes(data));
    if (error_number == 0) return {};
    return Result::failure(make_errno_error(error_number, "Archive: write failed"));
}

}  // namespace Detail

Result::Result<void> VectorByteSink::write(std::span<const std::uint8_t> data) {
    // Subtracting from the limit avoids overflow in a sum, and the first test keeps the
    // subtraction from wrapping. With limit 10 and 7 bytes held, 3 more are accepted and 4 are
    // refused with nothing appended.
    if (limit_ < data.size() || limit_ - data.size() < bytes_.size()) {
        return Result::failure(make_archive_error(ArchiveErrorCode::LimitExceeded,
                                                  "Archive::VectorByteSink: output exceeds buffer limit"));
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
}

struct FileByteSink::Impl {
    System::OwnedFd fd;
};

FileByteSink::FileByteSink(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FileByteSink::FileByteSink(FileByteSink&&) noexcept = default;
FileByteSink& FileByteSink::operator=(FileByteSink&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to delete it.
FileByteSink::~FileByteSink() = default;

Result::Result<FileByteSink> FileByteSink::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int error_number = errno;
        return Result::failure(make_errno_error(
            error_number, fmt::format("Archive: create '{}'", sanitize_diagnostic_path(path.native()))));
    }
    return adopt(fd);
}

// The sink owns fd from here on, so the caller must not close it.
FileByteSink FileByteSink::adopt(int fd) { return FileByteSink(std::make_unique<Impl>(Impl{System::OwnedFd(fd)})); }

Result::Result<void> FileByteSink::write(std::span<const std::uint8_t> data) {
    if (!impl_ || !impl_->fd.valid()) {
        return Result::failure(make_archive_error(ArchiveErrorCode::IoError, "Archive::FileByteSink: sink is closed"));
    }
    return Detail::write_all_fd(impl_->fd.get(), data);
}

Result::Result<void> FileByteSink::sync_and_close() {
    if (!impl_ || !impl_->fd.valid()) return {};
    // A failed fsync leaves the descriptor open and owned by the sink.
    if (::fsync(impl_->fd.get()) != 0) return Result::failure(make_errno_error(errno, "Archive::FileByteSink: fsync"));
    // Released before close, so that it is not closed a second time, even when close reports an
    // error.
    const int fd = impl_->fd.release();
    if (::close(fd) != 0) return Result::failure(make_errno_error(errno, "Archive::FileByteSink: close"));
    return {};
}

}  // namespace Zarn::Archive
