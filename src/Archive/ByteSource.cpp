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

namespace {

// Serves bytes from memory or from a file through the same read, position and seek calls. The base
// class supplies the answers of a source that cannot seek, and both sources here override them.
// SpanByteSource keeps its own offset, while FileByteSource relies on the descriptor's offset in
// the kernel, which its reads advance. A FileByteSource that was moved from answers each of these
// calls with the error built here.
Result::Error closed_source() {
    return make_archive_error(ArchiveErrorCode::IoError, "Archive::FileByteSource: source is closed");
}

}  // namespace

// An empty optional is a success that means the position is unknown, so callers must test it apart
// from failure.
Result::Result<std::optional<std::uint64_t>> ByteSource::position() { return std::optional<std::uint64_t>(); }

Result::Result<void> ByteSource::seek_to(std::uint64_t /*offset*/) {
    return Result::failure(
        make_archive_error(ArchiveErrorCode::InvalidState, "Archive::ByteSource: source cannot seek"));
}

Result::Result<std::size_t> SpanByteSource::read(std::span<std::uint8_t> out) {
    // seek_to may have put the offset past the end; this test then returns 0 and keeps the
    // subtraction below from wrapping. With 10 bytes, offset 8 and room for 4, count is 2.
    if (out.empty() || offset_ >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

Result::Result<std::optional<std::uint64_t>> SpanByteSource::position() {
    return std::optional<std::uint64_t>(offset_);
}

Result::Result<void> SpanByteSource::seek_to(std::uint64_t offset) {
    // Not checked against the size: position reports the offset as given.
    offset_ = offset;
    return {};
}

struct FileByteSource::Impl {
    System::OwnedFd fd;
};

FileByteSource::FileByteSource(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FileByteSource::FileByteSource(FileByteSource&&) noexcept = default;
FileByteSource& FileByteSource::operator=(FileByteSource&&) noexcept = default;
// As with the sink, this needs the complete Impl.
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
    if (!impl_ || !impl_->fd.valid()) return Result::failure(closed_source());
    // Here 0 does not mean the end of the file, as it does when it comes from the read below.
    if (out.empty()) return 0;
    for (;;) {
        const ssize_t count = ::read(impl_->fd.get(), out.data(), out.size());
        // May be fewer bytes than asked for; callers that need an exact amount must loop.
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR) continue;
        return Result::failure(make_errno_error(errno, "Archive::FileByteSource: read"));
    }
}

Result::Result<std::optional<std::uint64_t>> FileByteSource::position() {
    if (!impl_ || !impl_->fd.valid()) return Result::failure(closed_source());
    // Moving by 0 from the current place reports the offset without changing it.
    const off_t offset = ::lseek(impl_->fd.get(), 0, SEEK_CUR);
    if (offset >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(offset));
    // A pipe or socket has no offset, so it gets the same empty answer as the base class.
    if (errno == ESPIPE) return std::optional<std::uint64_t>();
    return Result::failure(make_errno_error(errno, "Archive::FileByteSource: seek"));
}

Result::Result<void> FileByteSource::seek_to(std::uint64_t offset) {
    if (!impl_ || !impl_->fd.valid()) return Result::failure(closed_source());
    // On a pipe this fails, although position succeeds there, so callers should look at position
    // first.
    if (::lseek(impl_->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Result::failure(make_errno_error(errno, "Archive::FileByteSource: seek"));
    }
    return {};
}

}  // namespace Zarn::Archive
