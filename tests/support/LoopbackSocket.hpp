// Raw TCP helpers for tests that talk to a server on 127.0.0.1 byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Testing {

// A connected socket to 127.0.0.1:port whose receives give up after `receive_timeout`;
// fails the current test (and returns an empty handle) when the connection is refused.
[[nodiscard]] System::OwnedFd connect_loopback(std::uint16_t port,
                                               std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));

// Sends all bytes without SIGPIPE; false when the peer is gone.
bool send_bytes(int fd, std::string_view bytes);

// Everything received until the peer closes, resets or the receive time-out passes.
[[nodiscard]] std::string receive_until_close(int fd);

// Connects, sends `request`, optionally half-closes, and returns everything the server sent.
[[nodiscard]] std::string exchange_raw(std::uint16_t port, std::string_view request, bool half_close = false);

// A listening socket on 127.0.0.1 with a kernel-chosen port, for tests that play the server.
struct LoopbackListener {
    System::OwnedFd fd;
    std::uint16_t port = 0;
};
[[nodiscard]] LoopbackListener listen_loopback();

// A response split into its head (status line and header lines) and its body.
struct RawResponse {
    std::string head;
    std::string body;
};
[[nodiscard]] RawResponse split_raw_response(std::string_view bytes);

// A socket's kernel receive buffer as the kernel reports it (double what was asked), or -1.
[[nodiscard]] int receive_buffer_of(int fd);

// What the kernel holds of a socket's input, unread, or -1.
[[nodiscard]] int unread_bytes_of(int fd);

}  // namespace Zarn::Testing
