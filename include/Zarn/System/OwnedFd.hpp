// OwnedFd: the move-only owner of a file descriptor whose explicit close reports failure.
#pragma once

#include <utility>

#include "Zarn/Result/Result.hpp"

namespace Zarn::System {

class OwnedFd {
  public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    // Closes silently; owners that must know whether data reached the file call close().
    ~OwnedFd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes once, never retried; the handle is empty afterwards whatever the outcome.
    [[nodiscard]] Result::Result<void> close();

  private:
    int fd_ = -1;
};

}  // namespace Zarn::System
