// HttpServer: the IPv4 HTTP/1.1 server that reads and writes many connections at once and hands
// their requests to one handler, one request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Zarn/Build/Registry/HttpListener.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {

// What the head of a request decides before any of its body is read or stored.
struct HeadVerdict {
    // Set: the answer, which the head alone decides; the body is drained unread and never stored.
    std::optional<HttpResponse> answer;
    // Not 0: the body is read into the connection's own buffer, at most this many bytes, without a
    // share of body storage (a login); a longer declared body is refused from the head.
    std::uint64_t small_body_limit = 0;
    // The handler's work on it is costly (a password derivation), so it must not hold up cheap requests.
    bool costly = false;
};

// Called on the I/O thread with the head of a request whose body is still to come. A verdict with
// neither an answer nor a small limit lets the body take a share of body storage: only a caller the
// head knows, on a route that takes a body, should get one. It must be quick and must not touch what
// the handler uses without a lock of its own.
using HttpHeadCheck = std::function<HeadVerdict(const HttpRequest&)>;

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";  // dotted-decimal IPv4
    std::uint16_t port = 0;                  // 0 lets the system choose
    std::uint64_t max_header_bytes = 65536;  // head bytes buffered without a blank line before 431
    // Largest accepted Content-Length. Bodies are read only into memory granted for them: four
    // largest bodies across all connections, at most one of them to one peer address. Memory that
    // comes back goes to the address holding the least and, among equals, waiting the longest (since
    // its oldest waiting request, or since it last returned memory, whichever is later).
    std::uint64_t max_body_bytes = 67108864;
    // Time a connection may take to deliver head and body, counted from when it got its slot, and
    // its declared body length at `min_body_bytes_per_second` more (0: no more); the time its body
    // waited for memory is not counted. At 64 KiB/s (half a 1 Mbit/s link) a body of 32 MiB has
    // 30 s + 512 s, and an upload of 1 MiB 30 s + 16 s.
    std::uint64_t request_deadline_ms = 30000;
    std::uint64_t min_body_bytes_per_second = 65536;
    // A body waits for memory at most this long; then, as when it must leave to make room for a
    // waiting connection or at stop, it is answered 503 "server_busy" with "Retry-After", what it
    // sent drained, never closed unanswered: its client could not send while it waited.
    std::uint64_t body_wait_ms = 120000;
    // Connections open at once, and from one peer address. Past either, an accepted connection waits
    // unread until a slot of the table and of its address's share comes free (a freed slot goes to
    // the waiting address holding the fewest, the longest waiting among equals); a
    // request sent promptly is never closed for room. Only while connections wait for its room does
    // an occupant give way (closed without answer): one whose head is not complete `head_grace_ms`
    // after it got its slot, or whose body has brought no byte for `body_stall_ms`, or,
    // `body_pace_grace_ms` or more after its memory was granted, whose body at its average rate since
    // then would not be complete within `request_deadline_ms` and its length at
    // `body_pace_bytes_per_second` (1 MiB/s: 32 MiB may take 62 s, so an upload at 1 MB/s, 33.5 s,
    // stays even after a silent start of 2 s, and one holding memory at half that pace leaves within
    // about a minute); or one writing its answer (cut off by a reset) whose reader has taken no byte
    // of it for `send_stall_ms`, or, from `send_grace_ms` after the answer began, has taken less than
    // `min_send_bytes_per_second` on average since then (0: no rate rule). A body holding memory
    // gives way by the same rule while other requests wait for that memory. A body waiting for
    // memory never gives way by these rules: while the table is full and none is late, the newest of
    // the address with the most waiting for memory, once it has waited `body_stall_ms`, is answered
    // 503 (see `body_wait_ms`) to make room.
    std::uint32_t max_connections = 256;
    std::uint32_t max_connections_per_peer = 64;
    std::uint64_t head_grace_ms = 2000;
    std::uint64_t body_stall_ms = 2000;
    std::uint64_t body_pace_grace_ms = 5000;
    std::uint64_t body_pace_bytes_per_second = 1048576;
    std::uint64_t send_stall_ms = 60000;
    std::uint64_t send_grace_ms = 60000;
    std::uint64_t min_send_bytes_per_second = 8192;
    // With nobody waiting for its slot, a reader may pause this long (a client limiting its rate
    // reads ahead, then stops); past it, its answer is cut off all the same, as it holds a slot and
    // may hold a file open.
    std::uint64_t send_pause_ms = 600000;
    // Connections waiting at once (0: as many as `max_connections`). While every place is taken,
    // further connections are left in the listen backlog while the line moves, that is while
    // connections that waited are let in (one let in on its arrival does not count). Once none has
    // been let in for `waiting_stall_ms`, newcomers are accepted at once until the line moves again,
    // the address with the most waiting giving up its newest, answered 503 with "Retry-After".
    std::uint32_t max_waiting_connections = 0;
    std::uint64_t waiting_stall_ms = 250;
    // Empty: every request is read whole before it is answered.
    HttpHeadCheck head_check{};
    // A directory for bodies longer than 64 KiB, each written to an unnamed file there as it arrives
    // (memory holds a read buffer, and at the handler the one body it works on); a file system that
    // cannot make unnamed files gets a ".body.spool_<16 hex digits>" unlinked at once. A body that
    // cannot be stored there (a full disk) is answered 500 "storage_error", the rest drained, and
    // logged. Empty: bodies are kept in memory. Opened at start, which fails when it cannot be.
    std::filesystem::path body_spool_directory{};
};

// The connection slots a server can keep under a limit of `open_file_limit` descriptors: each
// connection may hold its socket and a file it sends, one connection waits for each slot, and a
// reserve is left for the rest of the process. Capped at 32768 so that part-sent heads stay within
// bounded memory: a slot reading its head holds at most the head limit plus one receive chunk,
// within 128 KiB as the buffer grows (4 GiB for a full table at the 64 KiB default), and little
// otherwise.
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
