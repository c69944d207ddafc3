// OwnedFd: close exactly once and report how it went.
#include "Zarn/System/OwnedFd.hpp"

#include <unistd.h>

#include <cerrno>

#include "Zarn/System/SystemError.hpp"

namespace Zarn::System {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result::Result<void> OwnedFd::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    // An interrupted close is not repeated: the descriptor is released either way on Linux.
    if (::close(fd) == 0) return {};
    const int error_number = errno;
    return std::unexpected(errno_error("OwnedFd::close failed", error_number));
}

}  // namespace Zarn::System
