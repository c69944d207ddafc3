// read_file_bounded: a size check before reading and a running bound while reading.
#include "Zarn/System/ReadFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "Zarn/Log/Log.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::FileSystem {
namespace {

using System::errno_error;
using System::make_system_error;
using System::SystemErrorCode;

// Reads a whole file into a string while holding it to max_bytes. Both public functions open a
// descriptor, by full path or by final name under a given directory, and hand it to read_bounded,
// which examines and reads that one descriptor, so the file checked is the file read. The reported
// size is tested first, then the bytes are counted as they arrive. Failures come back as error
// results naming the path.
constexpr std::size_t kReadChunk = 8192;

// The errno value comes in as an argument, so it is fixed before the logging here can change
// errno.
Result::Error cannot_open(const std::filesystem::path& path, int error_number) {
    Log::log(Log::Level::Warning, "FileSystem", "read_file: cannot open '{}'", path.native());
    return errno_error(fmt::format("FileSystem::read_file: cannot open '{}'", path.native()), error_number);
}

// The flags a file is opened with: never waiting for a FIFO's writer when only a regular file is read.
int open_flags(ReadFileOptions options) { return O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0); }

// The bytes of `fd`, the file that `path` names, within the bound.
Result::Result<std::string> read_bounded(const System::OwnedFd& fd, const std::filesystem::path& path,
                                         ReadFileOptions options) {
    struct stat st {};
    // A failed fstat counts as not sized: with regular_only it is refused below, otherwise the
    // read goes on under the running bound alone.
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (options.regular_only && !sized) {
        return Result::failure(
            make_system_error(SystemErrorCode::InvalidArgument,
                              fmt::format("FileSystem::read_file: '{}' is not a regular file", path.native())));
    }
    if (sized && static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
        return Result::failure(
            make_system_error(SystemErrorCode::LimitExceeded,
                              fmt::format("FileSystem::read_file: '{}' ({} bytes) exceeds limit ({})", path.native(),
                                          static_cast<std::uint64_t>(st.st_size), options.max_bytes)));
    }
    std::string contents;
    // One allocation of the reported size: growing by appends copies a large file several times over.
    if (sized) contents.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, kReadChunk> buffer;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            const int error_number = errno;
            // An interrupted read has transferred nothing, so trying again loses no bytes.
            if (error_number == EINTR) continue;
            Log::log(Log::Level::Warning, "FileSystem", "read_file: I/O error reading '{}'", path.native());
            return Result::failure(
                errno_error(fmt::format("FileSystem::read_file: I/O error reading '{}'", path.native()), error_number));
        }
        // Still needed after the size check, since a file can grow and a pipe reports no useful
        // size. contents never exceeds max_bytes, so the subtraction cannot wrap. With a limit of
        // 10000 and 8192 bytes held, 1808 more are accepted and 1809 are refused.
        if (static_cast<std::uint64_t>(got) > options.max_bytes - contents.size()) {
            return Result::failure(make_system_error(
                SystemErrorCode::LimitExceeded,
                fmt::format("FileSystem::read_file: '{}' exceeded limit ({})", path.native(), options.max_bytes)));
        }
        contents.append(buffer.data(), static_cast<std::size_t>(got));
    }
    Log::log(Log::Level::Debug, "FileSystem", "read_file: '{}' ({} bytes)", path.native(), contents.size());
    return contents;
}

}  // namespace

Result::Result<std::string> read_file_bounded(const std::filesystem::path& path, ReadFileOptions options) {
    const System::OwnedFd fd(::open(path.c_str(), open_flags(options)));
    if (!fd) return Result::failure(cannot_open(path, errno));
    return read_bounded(fd, path, options);
}

Result::Result<std::string> read_file_bounded_at(int directory_fd, const std::filesystem::path& path,
                                                 ReadFileOptions options) {
    // Only the final name is looked up, so "a/b.txt" opens b.txt directly in directory_fd; the
    // full path serves the messages. The caller keeps ownership of directory_fd.
    const System::OwnedFd fd(::openat(directory_fd, path.filename().c_str(), open_flags(options)));
    if (!fd) return Result::failure(cannot_open(path, errno));
    return read_bounded(fd, path, options);
}

}  // namespace Zarn::FileSystem
