// FileLock: flock on a freshly opened descriptor, with a read-only fallback for shared locks.
#include "Zarn/System/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::FileSystem {
namespace {

using System::errno_error;
using System::make_system_error;
using System::OwnedFd;
using System::SystemErrorCode;

// Opens the lock file; gives the descriptor or the errno of the last open attempt.
std::expected<OwnedFd, int> open_lock_file(const std::filesystem::path& path, LockMode mode) {
    // O_CREAT makes the file on first use, with the umask applied to 0666. O_CLOEXEC keeps a
    // program started by exec from inheriting the descriptor and with it the lock.
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd) return fd;
    int error_number = errno;
    // flock needs no write access, so a shared lock can still be had on a file that may only be
    // read. This second open does not create the file; if it is missing, the caller sees that
    // error and not the first one.
    if (mode == LockMode::Shared && (error_number == EACCES || error_number == EROFS)) {
        fd = OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd) return fd;
        error_number = errno;
    }
    return std::unexpected(error_number);
}

// Gives 0 or the errno, starting over when a signal interrupts the wait.
int flock_eintr(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

struct FileLock::Impl {
    OwnedFd fd;
    LockMode mode;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&& other) noexcept = default;

// The lock held so far is released before the other one is taken over, and `other` is left without
// one. The self-assignment test keeps a lock from releasing itself.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

// A moved-from object answers Shared although it holds nothing, so the mode does not tell whether
// a lock is held.
LockMode FileLock::mode() const noexcept { return impl_ ? impl_->mode : LockMode::Shared; }

// Does nothing on a moved-from object. Errors are dropped because the destructor and move
// assignment come through here and have no way to report them.
void FileLock::release() noexcept {
    if (!impl_ || !impl_->fd) return;
    (void)flock_eintr(impl_->fd.get(), LOCK_UN);  // closing releases it anyway
    (void)impl_->fd.close();                      // nothing useful to do about a failed close here
}

// Has three outcomes: a held lock, an empty optional when `nonblocking` is set and the file is
// locked elsewhere, or a failure. Each call opens the file anew and flock locks belong to the open
// file, so two calls in one process conflict just as two processes do.
Result::Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path, LockMode mode,
                                                          bool nonblocking) {
    if (path.empty())
        return Result::failure(make_system_error(SystemErrorCode::InvalidArgument, "FileSystem::FileLock: empty path"));
    auto fd = open_lock_file(path, mode);
    if (!fd) {
        return Result::failure(
            errno_error(fmt::format("FileSystem::FileLock: cannot open '{}'", path.native()), fd.error()));
    }
    const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | (nonblocking ? LOCK_NB : 0);
    const int error_number = flock_eintr(fd->get(), operation);
    if (error_number == 0) return FileLock(std::make_unique<Impl>(Impl{std::move(*fd), mode}));
    if (error_number == EWOULDBLOCK && nonblocking) return std::optional<FileLock>();
    return Result::failure(
        errno_error(fmt::format("FileSystem::FileLock: flock failed for '{}'", path.native()), error_number));
}

Result::Result<FileLock> FileLock::lock(const std::filesystem::path& path, LockMode mode) {
    auto acquired = ZARN_TRY(acquire(path, mode, false));
    // `acquire` gives an empty optional only for non-blocking calls, so this guards the
    // dereference below should that change.
    if (!acquired) {
        return Result::failure(
            make_system_error(SystemErrorCode::Internal, "FileSystem::FileLock::lock: unexpected empty result"));
    }
    return std::move(*acquired);
}

}  // namespace Zarn::FileSystem
