// HttpServer: the single-threaded IPv4 HTTP/1.1 server that hands each request to one handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";    // dotted-decimal IPv4
    std::uint16_t port = 0;                    // 0 lets the system choose
    std::uint64_t max_header_bytes = 65536;    // head bytes buffered without a blank line before 431
    std::uint64_t max_body_bytes = 67108864;   // largest accepted Content-Length
    // Time a connection may take to deliver head and body, counted from accept; it bounds how long
    // one slow client can hold the accept thread.
    std::uint64_t request_deadline_ms = 30000;
};

// Called on the accept thread, never concurrently. An exception is answered with 500 "internal_error".
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves one connection at a time on its own accept thread: one request per connection,
// answered with the standard security headers and "Connection: close".
// Usage:
//   HttpServer server;
//   ZARN_TRY(server.start({.port = 0}, [](const HttpRequest& r) { return HttpResponse::json(200, "{}\n"); }));
//   use(server.bound_port()); ... server.stop();
class HttpServer {
public:
    HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    // Stops the server first.
    ~HttpServer();

    // Binds, listens and starts the accept thread; a running server is stopped first.
    // Fails with system code 1 for a bind address that is not dotted-decimal IPv4, otherwise with
    // the code of the failing socket(), bind() or listen() call.
    [[nodiscard]] Result::Result<void> start(HttpServerOptions options, HttpHandler handler);

    // Lets an in-flight request finish, then joins the accept thread; harmless when stopped.
    void stop() noexcept;

    // The port actually bound by the last successful start; 0 while stopped.
    [[nodiscard]] std::uint16_t bound_port() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Build::Registry
