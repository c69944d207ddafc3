// A spooled upload read where it lies and made the stored file itself.
#include "Registry/SpooledUpload.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

namespace fs = std::filesystem;
using FileSystem::detail::TemporaryEntry;

constexpr std::size_t kCopyChunkBytes = 1 << 20;

// Errors by which a link is not possible here at all, rather than failing: no /proc, a file that
// was unlinked by name (only an unnamed file can be given a name), another file system, a file
// system without links, or a kernel that lets only the privileged link by descriptor.
bool cannot_link(int error_number) {
    switch (error_number) {
        case ENOENT:
        case EXDEV:
        case EPERM:
        case EACCES:
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
        case EMLINK: return true;
        default: return false;
    }
}

// Gives the file opened as `file` the name `name` in `directory`: 0 or the errno. Through
// /proc/self/fd, which any process may use, or else by the descriptor itself, which some kernels
// allow only to the privileged.
int link_open_file(int file, int directory, const std::string& name) {
    const std::string own = fmt::format("/proc/self/fd/{}", file);
    if (::linkat(AT_FDCWD, own.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int through_proc = errno;
    if (!cannot_link(through_proc)) return through_proc;
    if (::linkat(file, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

Result::Error cannot(std::string_view what, const fs::path& path, int error_number) {
    return System::errno_error(fmt::format("Registry: cannot {} '{}'", what, path.native()), error_number);
}

// Copies `size` bytes of `from` (from its start, its offset untouched) to the start of `to`.
int copy_bytes(int from, int to, std::uint64_t size) {
    loff_t offset = 0;
    const auto left = [&] { return size - static_cast<std::uint64_t>(offset); };
    while (left() > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left(), kCopyChunkBytes));
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, chunk, 0);
        if (copied > 0) continue;
        if (copied == 0) return EIO;  // the body's file is shorter than the bytes written to it
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        // No copy in the kernel between these files: through a buffer.
        std::array<char, 65536> buffer{};
        while (left() > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left(), buffer.size()));
            const ssize_t got = ::pread(from, buffer.data(), want, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno;
            if (got == 0) return EIO;
            if (const int error_number = FileSystem::detail::write_all_eintr(
                    to, std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(got))));
                error_number != 0) {
                return error_number;
            }
            offset += got;
        }
    }
    return 0;
}

// The body's bytes in a new file of `directory`, `sibling`, under a temporary name of `destination`'s
// that the start-up sweep knows, with `mode` and flushed: for a body file that cannot be linked.
Result::Result<void> copy_to_sibling(const SpooledBody& body, int directory, const fs::path& destination,
                                     std::uint32_t mode, std::optional<TemporaryEntry>& sibling) {
    System::OwnedFd copy;
    auto named = FileSystem::detail::create_under_unique_name(
        destination.filename().native(), FileSystem::detail::kCopyTempTag, [&](const std::string& name) {
            copy = System::OwnedFd(
                ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return copy ? 0 : errno;
        });
    if (!named) return Result::failure(cannot("create a copy beside", destination, named.error()));
    sibling.emplace(directory, std::move(*named));
    if (const int error_number = copy_bytes(body.file(), copy.get(), body.size()); error_number != 0) {
        return Result::failure(cannot("copy an upload to", destination, error_number));
    }
    if (::fchmod(copy.get(), static_cast<mode_t>(mode)) != 0) {
        return Result::failure(cannot("set the mode of the copy of", destination, errno));
    }
    if (const int error_number = FileSystem::detail::fsync_eintr(copy.get()); error_number != 0) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::SyncFailed,
            fmt::format("Registry: cannot flush the copy of '{}'", destination.native()), error_number));
    }
    return {};
}

// Gives the sealed body file its destination's name: linked straight to it when nothing stands
// there, else linked (or copied) under a temporary name and renamed over what stands.
Result::Result<void> name_body_file(const SpooledBody& body, int directory, const fs::path& destination,
                                    std::uint32_t mode) {
    const std::string name = destination.filename().native();
    const int error_number = link_open_file(body.file(), directory, name);
    if (error_number == 0) return {};
    if (error_number != EEXIST && !cannot_link(error_number)) {
        return Result::failure(cannot("link an upload as", destination, error_number));
    }
    std::optional<TemporaryEntry> sibling;
    if (error_number == EEXIST) {
        auto linked = FileSystem::detail::create_under_unique_name(
            name, FileSystem::detail::kReplaceTempTag,
            [&](const std::string& temporary) { return link_open_file(body.file(), directory, temporary); });
        if (linked) {
            sibling.emplace(directory, std::move(*linked));
        } else if (!cannot_link(linked.error())) {
            return Result::failure(cannot("link an upload beside", destination, linked.error()));
        }
    }
    if (!sibling) ZARN_TRY(copy_to_sibling(body, directory, destination, mode, sibling));
    if (::renameat(directory, sibling->name().c_str(), directory, name.c_str()) != 0) {
        return Result::failure(cannot("move an upload to", destination, errno));
    }
    sibling->mark_renamed();
    return {};
}

}  // namespace

Result::Result<std::size_t> SpooledBodySource::read(std::span<std::uint8_t> out) {
    const std::uint64_t left = body_.size() - std::min(offset_, body_.size());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
    if (want == 0) return 0;
    for (;;) {
        const ssize_t got = ::pread(body_.file(), out.data(), want, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::failure(System::errno_error("Registry: cannot read a spooled upload", errno));
        // Shorter than what was written: the file lost bytes that its writes were told were stored.
        if (got == 0) return Result::failure(System::errno_error("Registry: a spooled upload came back short", EIO));
        offset_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

Result::Result<std::optional<std::uint64_t>> SpooledBodySource::position() { return std::optional(offset_); }

Result::Result<void> SpooledBodySource::seek_to(std::uint64_t offset) {
    offset_ = offset;
    return {};
}

void start_writeback(const SpooledBody& body) noexcept {
    (void)::sync_file_range(body.file(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result::Result<void> place_spooled_file(const SpooledBody& body, const fs::path& destination, std::uint32_t mode) {
    const fs::path parent = FileSystem::detail::parent_or_dot(destination);
    const System::OwnedFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Result::failure(cannot("open the directory", parent, errno));
    // Sealed before it has a name: the name never stands for a writable file or unflushed bytes.
    if (::fchmod(body.file(), static_cast<mode_t>(mode)) != 0) {
        return Result::failure(cannot("set the mode of", destination, errno));
    }
    if (const int error_number = FileSystem::detail::fsync_eintr(body.file()); error_number != 0) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::SyncFailed,
                                      fmt::format("Registry: cannot flush '{}'", destination.native()), error_number));
    }
    ZARN_TRY(name_body_file(body, directory.get(), destination, mode));
    return Platform::fsync_directory(parent);
}

}  // namespace Zarn::Build::Registry::Detail
