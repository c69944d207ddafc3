// HttpListener: a bound, listening IPv4 socket that no thread serves yet, so that a program can
// learn that its address is usable before it changes anything else.
//
//   auto listener = ZARN_TRY(bind_http_listener("127.0.0.1", 0));
//   ... open what the handler needs; connections wait in the backlog meanwhile ...
//   ZARN_TRY(server.start(std::move(listener), options, handler));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

struct HttpListener {
    System::OwnedFd socket;  // non-blocking, close-on-exec, listening
    std::string address;     // as given, dotted-decimal IPv4
    std::uint16_t port = 0;  // the port actually bound (the system's choice for port 0)
};

// Binds `address`:`port` and listens. Fails with system code 1 for an address that is not dotted-decimal
// IPv4 ("HttpServer: invalid IPv4 bind address '...'"), otherwise with the code of the failing call and a
// message naming the address and port ("HttpServer: cannot bind 127.0.0.1:8080 (errno=98: ...)").
[[nodiscard]] Result::Result<HttpListener> bind_http_listener(std::string_view address, std::uint16_t port);

}  // namespace Zarn::Build::Registry
