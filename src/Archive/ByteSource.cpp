// Byte sources over memory and over files.
#include "Zarn/Archive/ByteSource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Zarn/Archive/Error.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Archive {

Result::Result<std::size_t> SpanByteSource::read(std::span<std::uint8_t> out) {
    if (out.empty() || offset_ >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

struct FileByteSource::Impl {
    System::OwnedFd fd;
};

FileByteSource::FileByteSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FileByteSource::FileByteSource(FileByteSource&&) noexcept = default;
FileByteSource& FileByteSource::operator=(FileByteSource&&) noexcept = default;
FileByteSource::~FileByteSource() = default;

Result::Result<FileByteSource> FileByteSource::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error_number = errno;
        return Result::failure(
            make_errno_error(error_number, fmt::format("Archive: open '{}'", sanitize_diagnostic_path(path.native()))));
    }
    return FileByteSource(std::make_unique<Impl>(Impl{System::OwnedFd(fd)}));
}

Result::Result<std::size_t> FileByteSource::read(std::span<std::uint8_t> out) {
    if (!impl_ || !impl_->fd.valid()) {
        return Result::failure(
            make_archive_error(ArchiveErrorCode::IoError, "Archive::FileByteSource: source is closed"));
    }
    if (out.empty()) return 0;
    for (;;) {
        const ssize_t count = ::read(impl_->fd.get(), out.data(), out.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR) continue;
        return Result::failure(make_errno_error(errno, "Archive::FileByteSource: read"));
    }
}

}  // namespace Zarn::Archive
