// HttpServer: the IPv4 HTTP/1.1 server that reads and writes many connections at once and hands
// their requests to one handler, one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Zarn/Build/Registry/HttpListener.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";   // dotted-decimal IPv4
    std::uint16_t port = 0;                   // 0 lets the system choose
    std::uint64_t max_header_bytes = 65536;   // head bytes buffered without a blank line before 431
    std::uint64_t max_body_bytes = 67108864;  // largest accepted Content-Length
    // Time a connection may take to deliver head and body, counted from accept.
    std::uint64_t request_deadline_ms = 30000;
    // Connections open at once. A new one arriving at a full table takes the place of the connection
    // that has waited longest without completing its request head; when every connection has
    // completed its head, new ones wait in the listen backlog until a slot frees.
    std::uint32_t max_connections = 256;
    // Connections open at once from one peer address. One more takes the place of that peer's own
    // longest head-waiting connection, or is closed at once when it has none.
    std::uint32_t max_connections_per_peer = 64;
    // A response is cut off when the client has acknowledged no byte of it for `send_stall_ms`, or
    // when, after the first `send_grace_ms`, the client has received less than
    // `min_send_bytes_per_second` on average since it started (0: no rate rule).
    std::uint64_t send_stall_ms = 30000;
    std::uint64_t send_grace_ms = 60000;
    std::uint64_t min_send_bytes_per_second = 8192;
};

// The connection slots a server can keep under a limit of `open_file_limit` descriptors: each
// connection may hold its socket and a file it sends, and a reserve is left for the rest of the
// process; capped at 4096 so that many part-sent heads stay within bounded memory.
[[nodiscard]] std::uint32_t connection_slots_for(std::uint64_t open_file_limit) noexcept;

// Called on the server's handler thread, never concurrently, in the order requests completed.
// An exception is answered with 500 "internal_error".
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One I/O thread reads heads and bodies and writes responses for every open connection at once
// (an epoll loop); complete requests queue for one handler thread, so a slow or idle client costs
// others nothing but its connection slot. One request per connection, answered with the standard
// security headers and "Connection: close"; a file body is sent from its file without copying.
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

    // Binds, listens and starts the I/O and handler threads; a running server is stopped first.
    // Fails as bind_http_listener does, or with the code of a failing epoll_create1() or eventfd().
    [[nodiscard]] Result::Result<void> start(HttpServerOptions options, HttpHandler handler);
    // Serves a listener bound beforehand (see bind_http_listener), whose backlog keeps the connections
    // that arrived since; the options' address and port are not used.
    [[nodiscard]] Result::Result<void> start(HttpListener listener, HttpServerOptions options, HttpHandler handler);

    // Stops accepting, lets the request being handled finish and its answer go out (for a short
    // while), closes every connection and joins the threads; harmless when stopped.
    void stop() noexcept;

    // The port actually bound by the last successful start; 0 while stopped.
    [[nodiscard]] std::uint16_t bound_port() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Build::Registry
