// Socket chores shared by the HTTP server and the loopback client.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace Zarn::Build::Registry::Detail {

// Largest single receive of the server and the client.
inline constexpr std::size_t kReceiveChunkBytes = 16384;

// Sets both SO_RCVTIMEO and SO_SNDTIMEO; failures are ignored (the socket then simply waits longer).
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) noexcept;

// Sets one of them (`option` is SO_RCVTIMEO or SO_SNDTIMEO), failures ignored likewise.
void set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) noexcept;

// Sends every byte without raising SIGPIPE, repeating interrupted and short sends; `flags` adds
// send flags (MSG_MORE holds a head back until its body follows).
// Returns 0, or the errno of the send that failed (a send time-out included).
[[nodiscard]] int send_all(int fd, std::string_view bytes, int flags = 0) noexcept;

}  // namespace Zarn::Build::Registry::Detail
