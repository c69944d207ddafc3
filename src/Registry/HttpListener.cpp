// The listening socket of the HTTP server, bound apart from the server's start.
#include "Zarn/Build/Registry/HttpListener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>

#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

// A burst of connections waits here instead of having its SYNs dropped and retried a second later
// (the kernel caps it at net.core.somaxconn).
constexpr int kListenBacklog = 4096;

}  // namespace

Result::Result<HttpListener> bind_http_listener(std::string_view address, std::uint16_t port) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    const std::string text(address);
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &socket_address.sin_addr) != 1) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument, fmt::format("HttpServer: invalid IPv4 bind address '{}'", text)));
    }
    System::OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_fd) return Result::failure(System::errno_error("HttpServer: socket() failed", errno));
    int reuse = 1;
    (void)::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);  // best effort
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address) != 0) {
        return Result::failure(System::errno_error(fmt::format("HttpServer: cannot bind {}:{}", text, port), errno));
    }
    if (::listen(socket_fd.get(), kListenBacklog) != 0) {
        return Result::failure(
            System::errno_error(fmt::format("HttpServer: cannot listen on {}:{}", text, port), errno));
    }
    HttpListener listener{.socket = std::move(socket_fd), .address = text, .port = port};
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0) {
        listener.port = ntohs(bound.sin_port);
    }
    return listener;
}

}  // namespace Zarn::Build::Registry
