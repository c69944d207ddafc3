// Socket chores shared by the HTTP server and the loopback client.
#include "Zarn/Build/Http/HttpSocket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace Zarn::Build::Registry::Detail {

void set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) noexcept {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) noexcept {
    set_socket_timeout(fd, SO_RCVTIMEO, timeout);
    set_socket_timeout(fd, SO_SNDTIMEO, timeout);
}

int send_all(int fd, std::string_view bytes, int flags) noexcept {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return 0;
}

}  // namespace Zarn::Build::Registry::Detail
