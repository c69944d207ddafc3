// Raw TCP helpers for tests that talk to a server on 127.0.0.1 byte for byte.
#include "support/LoopbackSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace Zarn::Testing {

// Opens, feeds and inspects plain TCP sockets on the loopback address. exchange_raw chains the
// client side: connect, send, optionally half-close, then read until the peer closes. Setup
// failures are reported to the test framework and also give an empty result, so callers still have
// to check the descriptor before using it.
System::OwnedFd connect_loopback(std::uint16_t port, std::chrono::milliseconds receive_timeout) {
    System::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        ADD_FAILURE() << "socket() failed: errno " << errno;
        return {};
    }
    timeval timeout{};
    // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of 0
    // means that receiving waits without limit.
    timeout.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect() to port " << port << " failed: errno " << errno;
        return {};
    }
    return fd;
}

bool send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receive_until_close(int fd) {
    std::string received;
    char chunk[16384];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        // End of stream, a receive timeout and an error all end here, and the bytes received so
        // far are returned without telling which it was.
        if (got <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string exchange_raw(std::uint16_t port, std::string_view request, bool half_close) {
    System::OwnedFd fd = connect_loopback(port);
    if (!fd) return {};
    // The result is not checked: a server may answer and close before it has taken the whole
    // request, and that answer is still read below.
    send_bytes(fd.get(), request);
    // Ends only the sending direction, so the server sees end of file while its reply can still
    // arrive.
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    return receive_until_close(fd.get());
}

LoopbackListener listen_loopback() {
    LoopbackListener listener{System::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, so the kernel picks a free one and getsockname writes it back into
    // `address`. The chain stops at the first failure, which leaves that call's errno for the
    // message.
    if (!listener.fd || ::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(listener.fd.get(), 8) != 0 ||
        ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ADD_FAILURE() << "listening on 127.0.0.1 failed: errno " << errno;
        return {};
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

RawResponse split_raw_response(std::string_view bytes) {
    // Splits at the first blank line and drops the separator: in `A\r\n\r\nB` it is found at 1 and
    // the rest starts at 5. Without one, everything goes into the first part.
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return {std::string(bytes), {}};
    return {std::string(bytes.substr(0, end)), std::string(bytes.substr(end + 4))};
}

int receive_buffer_of(int fd) {
    int bytes = 0;
    socklen_t size = sizeof bytes;
    // Linux reports twice the size that was requested with setsockopt, as it counts its own
    // bookkeeping.
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

int unread_bytes_of(int fd) {
    int bytes = 0;
    // Asks how much is queued for reading without consuming it.
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

}  // namespace Zarn::Testing
