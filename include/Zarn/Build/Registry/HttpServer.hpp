// HttpServer: the IPv4 HTTP/1.1 server that reads and writes many connections at once and hands
// their requests to one handler, one request at a time (costly ones to a few workers).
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
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

namespace Detail {
class DiskRoom;
}  // namespace Detail

// What the head of a request decides before any of its body is read or stored.
struct HeadVerdict {
    // Set: the answer, which the head alone decides; the body is drained unread and never stored.
    std::optional<HttpResponse> answer;
    // Not 0: the body is read into memory, at most this many bytes, without a share of body
    // storage (a login); a longer declared body is refused from the head.
    std::uint64_t small_body_limit = 0;
    // Not 0, for a body that takes storage: the most its route can take (a JSON call takes far less
    // than an upload); a longer declared body is refused from the head (413). 0: the server's limit.
    std::uint64_t body_limit = 0;
    // The handler's work on it is costly (a password derivation), so it must not hold up cheap requests.
    bool costly = false;
    // A body the server spooled to a file goes to the handler as that file (HttpRequest::body_file)
    // instead of being read back into memory: an upload that the handler stores as it is.
    bool body_as_file = false;
    // The handler answers without looking at the body, but the head alone does not decide the answer
    // (a refusal the handler records, say): the request goes to it at once with its body unread
    // (HttpRequest::without_body), never invited ("100 Continue") nor stored; what the client sends
    // of it is drained as the answer leaves. A longer body than `body_limit` is still refused (413).
    bool without_body = false;
    // The account whose credential the head presents, when it authenticates: from then on the
    // request is shared as that account's, not its address's (addresses cost an attacker nothing).
    std::string caller = {};
};

// Called on the I/O thread with the head of every request. For a body still to come, a verdict
// with no answer, no small limit and not `without_body` lets the body take a share of body
// storage: only a caller the head knows, on a route that takes a body, should get one. It must be
// quick and must not touch what the handler uses without a lock of its own.
using HttpHeadCheck = std::function<HeadVerdict(const HttpRequest&)>;

// What a costly request claims: the account its work is for (a login's user name), by which the
// costly queue is shared as well as by address, and whether its sender proved itself for that
// account before (a device or an address that logged in to it lately), which gives it a lane that
// unproven senders cannot fill.
struct CostlyClaim {
    std::string account;
    bool proven = false;
};

// Called on the I/O thread with a whole request that the head check called costly. It must be
// quick; the body it may read is a small one.
using HttpCostlyAccount = std::function<CostlyClaim(const HttpRequest&)>;

// The bounds of admission. The rules by which connections share them (max-min fairly, between
// addresses or the accounts their heads name, each giving way within `give_way_ms` to a waiter
// holding less) are written once, with their tests, in src/Registry/AdmissionRules.md; below,
// each option names its rule.
struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";   // dotted-decimal IPv4
    std::uint16_t port = 0;                   // 0 lets the system choose
    std::uint64_t max_header_bytes = 65536;   // head bytes buffered without a blank line before 431
    std::uint64_t max_body_bytes = 67108864;  // largest accepted Content-Length
    // Bytes of bodies stored at once (0: 64 largest bodies), within what the spool directory's file
    // system has free less `body_storage_reserve_bytes`, granted a step at a time (rule 5).
    std::uint64_t body_storage_bytes = 0;
    std::uint64_t body_storage_reserve_bytes = 16777216;
    // The spool disk's room when others write to that disk too (unpacked trees claim theirs from it,
    // and the reserve above is then its own); null: the server makes its own.
    std::shared_ptr<Detail::DiskRoom> disk_room{};
    // Bodies of 64 KiB or less read into memory at once, shared as storage is (rule 5).
    std::uint64_t body_memory_bytes = 67108864;
    // A head or body that brings no byte for this long is given up: a head closed, a body answered
    // 408 "request_timeout" (rule 6).
    std::uint64_t idle_timeout_ms = 10000;
    // Connections read or written at once, and from one address (rule 1); past either, an accepted
    // connection waits unread. `give_way_ms` is the grace of every rule between holders (ten of
    // them the tenure of an equal), `head_grace_ms` that of a head still arriving (rule 2).
    std::uint32_t max_connections = 256;
    std::uint32_t max_connections_per_peer = 64;
    std::uint64_t give_way_ms = 1000;
    std::uint64_t head_grace_ms = 2000;
    // With nobody waiting, a reader may pause this long; past it, its answer is cut off (rule 10).
    std::uint64_t send_pause_ms = 600000;
    // Each connection's kernel send buffer (the system doubles it for its own bookkeeping; 0: the
    // system's default, which grows to megabytes for a reader that takes nothing).
    std::uint32_t send_buffer_bytes = 262144;
    // Connections waiting at once (0: as many as `max_connections`), and how long a waiter keeps
    // its place before a newcomer may take it (rule 3).
    std::uint32_t max_waiting_connections = 0;
    std::uint64_t waiting_grace_ms = 1000;
    // Bytes of request heads held at once (rule 8).
    std::uint64_t head_storage_bytes = 67108864;
    // Requests the head check calls costly run on this many worker threads, in two lanes of
    // `costly_waiting` places each (256 at most), shared by address and by the account
    // `costly_account` names (empty: by address alone); proven senders have their own lane (rule 9).
    std::uint32_t costly_workers = 2;
    std::uint32_t costly_waiting = 64;
    HttpCostlyAccount costly_account{};
    // Empty: every request is read whole before it is answered.
    HttpHeadCheck head_check{};
    // A directory for bodies longer than 64 KiB, each written to an unnamed file there as it arrives
    // (memory holds a read buffer, and at the handler the one body it works on, or only the file when
    // the head check asked for that: HeadVerdict::body_as_file); a file system that
    // cannot make unnamed files gets a ".body.spool_<16 hex digits>" unlinked at once. A body that
    // cannot be stored there (a full disk) is answered 500 "storage_error", the rest drained, and
    // logged. Empty: bodies are kept in memory. Opened at start, which fails when it cannot be.
    std::filesystem::path body_spool_directory{};
    // That directory open for reading already (as a registry opens it, through the data directory it
    // holds), which body_spool_directory then only names; empty: opened by its path.
    System::OwnedFd body_spool_directory_fd{};
};

// The connection slots a server can keep under a limit of `open_file_limit` descriptors: each
// connection may hold its socket and a file it sends, one connection waits for each slot, and a
// reserve is left for the rest of the process. Capped at 32768 so that part-sent heads stay within
// bounded memory: a slot reading its head holds at most the head limit plus one receive chunk,
// within 128 KiB as the buffer grows (4 GiB for a full table at the 64 KiB default), and little
// otherwise.
[[nodiscard]] std::uint32_t connection_slots_for(std::uint64_t open_file_limit) noexcept;

// Called on the server's handler thread, one request at a time, taking the requests of the
// addresses waiting in turn; requests the head check calls costly are handled on worker threads,
// concurrently with each other and with the handler thread. An exception is answered with 500
// "internal_error".
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One I/O thread reads heads and bodies and writes responses for every open connection at once
// (an epoll loop); complete requests queue for one handler thread, address by address, so a slow
// or idle client costs others nothing but its connection slot. One request per connection, answered with the standard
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

    // Stops listening at once (connections already in the backlog are answered 503 busy, later
    // connects are refused), lets the request being handled finish and its answer go out (for a
    // short while), closes every connection and joins the threads; harmless when stopped.
    void stop() noexcept;

    // The port actually bound by the last successful start; 0 while stopped.
    [[nodiscard]] std::uint16_t bound_port() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Build::Registry
