// The loopback HTTP client: one request to 127.0.0.1, the response read to the end of the stream.
#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "Registry/HttpSocket.hpp"
#include "Registry/HttpWire.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {
namespace {

// Large enough to mean "no limit" and still fit a timeval.
constexpr std::uint64_t kLongestTimeoutMs = 1'000'000'000'000;

// Returned by parse_response both for a stream without a complete head and for a status that
// parse_status rejects.
Result::Error malformed_response() {
    return System::make_system_error(System::SystemErrorCode::IoError, "malformed HTTP response");
}

// The status from at most three characters after the status line's first space, read like a C
// integer conversion (blanks, sign, digits up to the first non-digit); nothing when no digits
// follow or the number is negative.
std::optional<std::uint16_t> parse_status(std::string_view digits) {
    std::size_t pos = 0;
    while (pos < digits.size() && std::string_view(" \t\n\v\f\r").find(digits[pos]) != std::string_view::npos) ++pos;
    bool negative = false;
    if (pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-')) negative = digits[pos++] == '-';
    unsigned value = 0;
    std::size_t count = 0;
    // Each digit shifts the value one decimal place: "404" goes 4, 40, 404. The caller passes at
    // most three characters, so the value stays at or below 999 and fits the 16-bit result.
    for (; pos < digits.size() && digits[pos] >= '0' && digits[pos] <= '9'; ++pos, ++count) {
        value = value * 10 + static_cast<unsigned>(digits[pos] - '0');
    }
    // The count tells a missing number from a real zero: "abc" gives nothing, while "0" and even
    // "-0" give 0.
    if (count == 0 || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits the received bytes at the blank line, then reads the status line and the header lines
// from the head. A status line without a space is not an error: the response comes back with its
// body, but with the status left at its default and no headers read.
Result::Result<HttpClientResponse> parse_response(std::string_view received) {
    std::size_t head_end = Detail::find_head_end(received, 0);
    if (head_end == std::string_view::npos) return Result::failure(malformed_response());
    std::string_view head = received.substr(0, head_end);
    HttpClientResponse response;
    // The four skipped bytes are the CRLF CRLF that ends the head. The body is whatever follows up
    // to the close of the stream; Content-Length is not consulted.
    response.body = received.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return response;
    // For "HTTP/1.1 200 OK" the space is at index 8, so this passes "200". A space at the very end
    // passes an empty view, which parse_status rejects.
    auto status = parse_status(status_line.substr(space + 1, 3));
    if (!status) return Result::failure(malformed_response());
    response.status = *status;
    // Needed before the next step: npos + 2 wraps around to 1, and the status line itself would be
    // read as a header.
    if (line_end == std::string_view::npos) return response;

    Detail::for_each_line(head.substr(line_end + 2), [&](std::string_view line) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string name = Detail::lower_ascii(Detail::trim(line.substr(0, colon)));
        std::string value = Detail::trim(line.substr(colon + 1));
        // Set-Cookie may repeat, so each value is kept in order; for other names the last value
        // wins. Names are lower-cased first, so look-ups must use lower case.
        if (name == "set-cookie") {
            response.set_cookies.push_back(std::move(value));
        } else {
            response.headers.insert_or_assign(std::move(name), std::move(value));
        }
    });
    return response;
}

// Reads until the peer closes; each receive is bounded by the socket's time-out.
Result::Result<std::string> receive_to_end(int fd) {
    std::string received;
    char chunk[Detail::kReceiveChunkBytes];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        // An expired time-out also ends here, and the bytes received so far are dropped.
        if (got < 0) return Result::failure(System::errno_error("send_loopback_http: recv() failed", errno));
        if (got == 0) return received;
        received.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string build_request(std::uint16_t port, std::string_view method, std::string_view path,
                          const HttpFieldMap& headers, std::string_view body) {
    // "Connection: close" asks the server to end the stream after its answer, which is the end
    // receive_to_end waits for.
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n",
                                      method, path, port, body.size());
    for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n").append(body);
    return request;
}

}  // namespace

Result::Result<HttpClientResponse> send_loopback_http(std::uint16_t port, std::string_view method,
                                                      std::string_view path, const HttpFieldMap& headers,
                                                      std::string_view body, std::uint64_t timeout_ms) {
    System::OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return Result::failure(System::errno_error("send_loopback_http: socket() failed", errno));
    // The limit is applied before the conversion, as a value like UINT64_MAX would turn negative
    // in the signed millisecond count.
    Detail::set_socket_timeouts(socket_fd.get(), std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs)));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Result::failure(System::errno_error("send_loopback_http: connect() failed", errno));
    }
    // send_all hands its error number back as its result, so that is reported instead of errno.
    if (int error = Detail::send_all(socket_fd.get(), build_request(port, method, path, headers, body)); error != 0) {
        return Result::failure(System::errno_error("send_loopback_http: send() failed", error));
    }
    std::string received = ZARN_TRY(receive_to_end(socket_fd.get()));
    return parse_response(received);
}

}  // namespace Zarn::Build::Registry
