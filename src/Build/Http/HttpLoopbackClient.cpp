// The loopback HTTP client: one request to 127.0.0.1, the response read to the end of the stream.
#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Zarn/Build/Http/HttpReplyParser.hpp"
#include "Zarn/Build/Http/HttpSocket.hpp"
#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {
namespace {

// Large enough to mean "no limit" and still fit a timeval.
constexpr std::uint64_t kLongestTimeoutMs = 1'000'000'000'000;

Result::Error malformed_response() {
    return System::make_system_error(System::SystemErrorCode::IoError, "malformed HTTP response");
}

// Reads until the peer closes; each receive is bounded by the socket's time-out.
Result::Result<std::string> receive_to_end(int fd) {
    std::string received;
    char chunk[Detail::kReceiveChunkBytes];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::failure(System::errno_error("send_loopback_http: recv() failed", errno));
        if (got == 0) return received;
        received.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

Result::Result<HttpClientResponse> send_loopback_http(std::uint16_t port, std::string_view method,
                                                      std::string_view path, const HttpFieldMap& headers,
                                                      std::string_view body, std::uint64_t timeout_ms) {
    System::OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return Result::failure(System::errno_error("send_loopback_http: socket() failed", errno));
    Detail::set_socket_timeouts(socket_fd.get(), std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs)));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Result::failure(System::errno_error("send_loopback_http: connect() failed", errno));
    }
    const std::string request =
        Detail::request_head(method, path, "127.0.0.1", port, headers, body.size()).append(body);
    if (int error = Detail::send_all(socket_fd.get(), request); error != 0) {
        return Result::failure(System::errno_error("send_loopback_http: send() failed", error));
    }
    std::string received = ZARN_TRY(receive_to_end(socket_fd.get()));
    auto response =
        Detail::parse_http_reply(received, {.status = Detail::StatusRule::Lenient, .set_cookies_apart = true});
    if (!response) return Result::failure(malformed_response());
    return std::move(*response);
}

}  // namespace Zarn::Build::Registry
