// The accept thread, the per-connection read loop and the response writer of HttpServer.
#include "Zarn/Build/Registry/HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "Registry/HttpSocket.hpp"
#include "Registry/HttpWire.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptPollMs = 50;
constexpr int kListenBacklog = 64;
constexpr std::chrono::milliseconds kPerCallTimeout{10000};
// Far enough to mean "no deadline" without overflowing the clock's range.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000;

// Appends at most `max_bytes` from one receive; false on end of stream, failure, the per-call
// time-out or the connection's deadline.
bool receive_some(int fd, std::string& into, std::size_t max_bytes, Clock::time_point deadline) {
    char chunk[Detail::kReceiveChunkBytes];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        int polled = ::poll(&ready, 1, static_cast<int>(std::min(left, kPerCallTimeout).count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        ssize_t got = ::recv(fd, chunk, std::min(max_bytes, sizeof chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

// A client that asked leave to send its body (curl does for bodies over 1 MiB) would otherwise
// hold it back until its own wait runs out. The head has passed every check by the time this is asked.
bool expects_continue(const HttpRequest& request) {
    const auto expect = request.header("expect");
    return expect && Str::to_lower_ascii(*expect) == "100-continue";
}

void write_response(int fd, HttpResponse response, bool head_request) {
    // A peer that went away gets nothing more; there is nobody left to tell.
    const std::string head = Detail::finish_response_head(response);
    if (head_request || response.body.empty()) {
        (void)Detail::send_all(fd, head);
        return;
    }
    if (Detail::send_all(fd, head, MSG_MORE) != 0) return;
    (void)Detail::send_all(fd, response.body);
}

HttpResponse internal_error(std::string_view message) {
    return HttpResponse::error_json(500, "internal_error",
                                    Util::is_valid_utf8(message) ? message : std::string_view("internal error"));
}

HttpResponse call_handler(const HttpHandler& handler, const HttpRequest& request) {
    try {
        return handler(request);  // an empty handler throws std::bad_function_call
    } catch (const std::exception& error) {
        return internal_error(error.what());
    } catch (...) {
        return internal_error("internal error");
    }
}

}  // namespace

struct HttpServer::Impl {
    int listen_fd = -1;
    std::uint16_t bound_port = 0;
    HttpServerOptions options;
    HttpHandler handler;
    std::atomic<bool> running{false};
    std::thread accept_thread;

    ~Impl() { shut_down(); }

    // The listening socket is shut down to wake the thread but closed only after the join,
    // so its number cannot be reused while the thread still polls it.
    void shut_down() noexcept {
        running.exchange(false);
        if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
        if (accept_thread.joinable()) accept_thread.join();
        if (listen_fd >= 0) {
            ::close(listen_fd);
            listen_fd = -1;
        }
        bound_port = 0;
    }

    Result::Result<void> start(HttpServerOptions new_options, HttpHandler new_handler);
    void accept_loop(int fd) noexcept;
    void handle_client(int fd, const sockaddr_in& peer);
};

Result::Result<void> HttpServer::Impl::start(HttpServerOptions new_options, HttpHandler new_handler) {
    shut_down();
    options = std::move(new_options);
    handler = std::move(new_handler);

    System::OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return Result::failure(System::errno_error("HttpServer: socket() failed", errno));
    int reuse = 1;
    (void)::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);  // best effort

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    bool embedded_nul = options.bind_address.find('\0') != std::string::npos;
    if (embedded_nul || ::inet_pton(AF_INET, options.bind_address.c_str(), &address.sin_addr) != 1) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("HttpServer: invalid IPv4 bind address '{}'", options.bind_address)));
    }
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Result::failure(System::errno_error("HttpServer: bind() failed", errno));
    }
    if (::listen(socket_fd.get(), kListenBacklog) != 0) {
        return Result::failure(System::errno_error("HttpServer: listen() failed", errno));
    }
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0) {
        bound_port = ntohs(bound.sin_port);
    }

    listen_fd = socket_fd.release();
    running.store(true);
    try {
        accept_thread = std::thread([this, fd = listen_fd] { accept_loop(fd); });
    } catch (const std::system_error& error) {
        shut_down();
        return Result::failure(System::make_system_error(System::SystemErrorCode::Internal,
                                                         "HttpServer: starting the accept thread failed",
                                                         error.code().value()));
    }
    return {};
}

void HttpServer::Impl::accept_loop(int fd) noexcept {
    while (running.load()) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, kAcceptPollMs) <= 0) continue;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        System::OwnedFd client(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
        if (!client) continue;
        try {
            handle_client(client.get(), peer);
        } catch (...) {
            // Only memory exhaustion gets here; the connection is dropped and serving goes on.
        }
    }
}

void HttpServer::Impl::handle_client(int fd, const sockaddr_in& peer) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::min(options.request_deadline_ms,
                                                                                   kLongestDeadlineMs));
    Detail::set_socket_timeouts(fd, kPerCallTimeout);
    const Detail::HeadLimits limits{.max_header_bytes = options.max_header_bytes,
                                    .max_body_bytes = options.max_body_bytes};

    std::string buffer;
    std::size_t search_from = 0;
    Detail::ParsedHead head;
    for (;;) {
        // A client that stops or is too slow before its head is complete gets no answer.
        if (!receive_some(fd, buffer, Detail::kReceiveChunkBytes, deadline)) return;
        Detail::HeadParse parsed = Detail::parse_request_head(buffer, limits, search_from);
        if (auto* more = std::get_if<Detail::NeedMoreBytes>(&parsed)) {
            search_from = more->search_from;
            continue;
        }
        if (auto* error = std::get_if<Detail::HttpRequestError>(&parsed)) {
            write_response(fd, Detail::error_response(*error), false);
            return;
        }
        head = std::move(std::get<Detail::ParsedHead>(parsed));
        break;
    }

    std::string body = buffer.substr(std::min(head.body_offset, buffer.size()));
    if (body.size() > head.content_length) body.resize(head.content_length);
    buffer = {};
    if (body.size() < head.content_length && expects_continue(head.request)) {
        if (Detail::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n") != 0) return;
    }
    while (body.size() < head.content_length) {
        std::size_t missing = head.content_length - body.size();
        if (!receive_some(fd, body, missing, deadline)) {
            write_response(fd, Detail::error_response(Detail::HttpRequestError::TruncatedBody), false);
            return;
        }
    }
    head.request.body = std::move(body);
    char peer_text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text)) head.request.peer_address = peer_text;
    write_response(fd, call_handler(handler, head.request), head.head_request);
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

Result::Result<void> HttpServer::start(HttpServerOptions options, HttpHandler handler) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->start(std::move(options), std::move(handler));
}

void HttpServer::stop() noexcept {
    if (impl_) impl_->shut_down();
}

std::uint16_t HttpServer::bound_port() const noexcept { return impl_ ? impl_->bound_port : 0; }

}  // namespace Zarn::Build::Registry
