// HttpServer over real loopback connections: parsing as the handler sees it, the server's own
// answers, handler failures, start and stop, per-connection deadlines and misbehaving clients.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "support/JsonErrorBody.hpp"
#include "support/LoopbackSocket.hpp"
#include "support/PublishFixture.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Registry;
using namespace std::chrono_literals;
using Zarn::Testing::exchange_raw;
using Zarn::Testing::is_json_error;
using Zarn::Testing::receive_buffer_of;
using Zarn::Testing::split_raw_response;
using Zarn::Testing::unread_bytes_of;
using Clock = std::chrono::steady_clock;

std::string status_line(std::string_view response) { return std::string(response.substr(0, response.find("\r\n"))); }

// Keeps a copy of the last request the handler saw; the handler runs on the server's handler thread.
class RequestRecorder {
  public:
    HttpHandler handler() {
        return [this](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            last_ = request;
            return HttpResponse::json(200, "{}\n");
        };
    }
    HttpRequest last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    std::mutex mutex_;
    HttpRequest last_;
};

class RegistryHttpServer : public ::testing::Test {
  protected:
    void serve(HttpHandler handler, HttpServerOptions options = {}) {
        auto started = server_.start(std::move(options), std::move(handler));
        ASSERT_TRUE(started) << started.error().message;
        port_ = server_.bound_port();
        ASSERT_GT(port_, 0);
    }

    void expect_served() {
        auto response = send_loopback_http(port_, "GET", "/still-serving", {}, "");
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_NE(response->status, 0);
    }

    HttpServer server_;
    std::uint16_t port_ = 0;
};

TEST_F(RegistryHttpServer, CurlSeesStatusLineStandardHeadersAndJsonErrorBody) {
    serve([](const HttpRequest&) { return HttpResponse::error_json(404, "not_found", "asset not found"); });
    std::string command = "curl -s -i http://127.0.0.1:" + std::to_string(port_) + "/missing";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    ASSERT_EQ(::pclose(pipe), 0) << "curl failed";
    EXPECT_EQ(output,
              "HTTP/1.1 404 Not Found\r\n"
              "Connection: close\r\n"
              "Content-Length: 59\r\n"
              "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Referrer-Policy: no-referrer\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "X-Frame-Options: DENY\r\n"
              "\r\n"
              "{\"error\":{\"code\":\"not_found\",\"message\":\"asset not found\"}}\n");
}

TEST_F(RegistryHttpServer, HandlerSeesTheParsedRequest) {
    RequestRecorder recorder;
    serve(recorder.handler());
    struct Case {
        std::string raw;
        std::string method, target, path;
        HttpFieldMap query, headers, cookies;
        std::string body;
    };
    const std::string twenty = "0123456789abcdefghij";
    const Case cases[] = {
        {"GET /a%20b?x=1&y=%41&z HTTP/1.1\r\n\r\n",
         "GET",
         "/a%20b?x=1&y=%41&z",
         "/a%20b",
         {{"x", "1"}, {"y", "A"}, {"z", ""}},
         {},
         {},
         ""},
        {"GET /?q=a%zz HTTP/1.1\r\n\r\n", "GET", "/?q=a%zz", "/", {{"q", "a%zz"}}, {}, {}, ""},
        {"GET /?q=a+b HTTP/1.1\r\n\r\n", "GET", "/?q=a+b", "/", {{"q", "a b"}}, {}, {}, ""},
        {"GET /?q=a+b%2 HTTP/1.1\r\n\r\n", "GET", "/?q=a+b%2", "/", {{"q", "a+b%2"}}, {}, {}, ""},
        {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", "GET", "/", "/", {}, {{"host", "b"}}, {}, ""},
        {"GET / HTTP/1.1\r\nCookie: a=1; b = 2 ;c\r\n\r\n",
         "GET",
         "/",
         "/",
         {},
         {{"cookie", "a=1; b = 2 ;c"}},
         {{"a", "1"}, {"b", "2"}},
         ""},
        {"GET  HTTP/1.1\r\n\r\n", "GET", "", "", {}, {}, {}, ""},
        {"POST /u HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n" + twenty,
         "POST",
         "/u",
         "/u",
         {},
         {{"content-length", "12abc"}},
         {},
         twenty.substr(0, 12)},
        {"POST /u HTTP/1.1\r\n\r\nnot a body", "POST", "/u", "/u", {}, {}, {}, ""},
        {"HEAD /h HTTP/1.1\r\n\r\n", "GET", "/h", "/h", {}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string response = exchange_raw(port_, c.raw);
        ASSERT_EQ(status_line(response), "HTTP/1.1 200 OK");
        HttpRequest seen = recorder.last();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.query, c.query);
        EXPECT_EQ(seen.headers, c.headers);
        EXPECT_EQ(seen.cookies, c.cookies);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.peer_address, "127.0.0.1");
    }
}

TEST_F(RegistryHttpServer, AnswersMalformedRequestsItself) {
    serve([](const HttpRequest&) { return HttpResponse::json(200, "{}\n"); }, {.max_body_bytes = 1000});
    struct Case {
        std::string raw;
        bool half_close;
        const char* status;
        const char* code;
        const char* message;
    };
    // Just over 64 KiB, so that the server has read everything when it answers.
    const std::string oversized_head = "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19 + 100, 'a');
    const Case cases[] = {
        {oversized_head, false, "HTTP/1.1 431 Request Header Fields Too Large", "headers_too_large",
         "HTTP headers exceed maximum size"},
        {"GET /\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad_request", "malformed HTTP request line"},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad_content_length",
         "invalid Content-Length header"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "HTTP/1.1 413 Payload Too Large", "payload_too_large",
         "request body exceeds configured limit of 1000 bytes"},
        {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", false, "HTTP/1.1 413 Payload Too Large",
         "payload_too_large", "request body exceeds configured limit of 1000 bytes"},
        // A body the server would refuse is not invited.
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", false,
         "HTTP/1.1 413 Payload Too Large", "payload_too_large", "request body exceeds configured limit of 1000 bytes"},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", true, "HTTP/1.1 400 Bad Request", "truncated_body",
         "truncated HTTP request body"},
        {"HEAD / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", true, "HTTP/1.1 400 Bad Request", "truncated_body",
         "truncated HTTP request body"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "HTTP/1.1 501 Not Implemented", "not_implemented", "Transfer-Encoding is not supported; send Content-Length"},
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", false,
         "HTTP/1.1 501 Not Implemented", "not_implemented", "Transfer-Encoding is not supported; send Content-Length"},
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello", false, "HTTP/1.1 400 Bad Request",
         "bad_request", "conflicting Content-Length headers"},
        {"PUT / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", false, "HTTP/1.1 400 Bad Request", "bad_request",
         "malformed HTTP header line"},
        {"GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad_request",
         "malformed HTTP header line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 60));
        auto response = split_raw_response(exchange_raw(port_, c.raw, c.half_close));
        EXPECT_EQ(status_line(response.head), c.status);
        EXPECT_TRUE(is_json_error(response.body, c.code, c.message));
    }
}

TEST_F(RegistryHttpServer, HeadRequestGetsTheLengthButNoBodyAndHandlerHeadersAreMerged) {
    serve([](const HttpRequest&) {
        HttpResponse response;
        response.headers = {{"X-Frame-Options", "SAMEORIGIN"}, {"Content-Length", "3"}, {"Connection", "keep-alive"}};
        response.body = "0123456789";
        return response;
    });
    auto head = split_raw_response(exchange_raw(port_, "HEAD / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(head.head,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n"
              "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'\r\n"
              "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(split_raw_response(exchange_raw(port_, "GET / HTTP/1.1\r\n\r\n")).body, "0123456789");
}

TEST_F(RegistryHttpServer, ExpectContinueInvitesAMissingBodyOnly) {
    serve([](const HttpRequest& request) { return HttpResponse::json(200, request.body); });
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(
        Zarn::Testing::send_bytes(fd.get(), "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n"));
    const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string received(interim.size(), '\0');
    ASSERT_EQ(::recv(fd.get(), received.data(), received.size(), MSG_WAITALL), static_cast<ssize_t>(interim.size()));
    EXPECT_EQ(received, interim);
    ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), "hello"));
    auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
    EXPECT_EQ(status_line(response.head), "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, "hello");

    // A body that came with the head needs no invitation.
    const std::string whole =
        exchange_raw(port_, "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    EXPECT_EQ(split_raw_response(whole).body, "hello");
}

TEST_F(RegistryHttpServer, HandlerExceptionsBecomeInternalErrorsAndServingGoesOn) {
    serve([](const HttpRequest& request) -> HttpResponse {
        if (request.path == "/boom") throw std::runtime_error("boom");
        if (request.path == "/escaped") throw std::logic_error("say \"hi\"\t\x01");
        if (request.path == "/bad-utf8") throw std::runtime_error("bad \xff text");
        if (request.path == "/int") throw 42;
        return HttpResponse::json(200, "{}\n");
    });
    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"/boom", "boom"},
        {"/escaped", "say \"hi\"\t\x01"},
        {"/bad-utf8", "internal error"},
        {"/int", "internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = split_raw_response(exchange_raw(port_, std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(status_line(response.head), "HTTP/1.1 500 Internal Server Error");
        EXPECT_TRUE(is_json_error(response.body, "internal_error", c.message));
        if (std::string_view(c.path) == "/escaped") {
            EXPECT_EQ(response.body,
                      "{\"error\":{\"code\":\"internal_error\",\"message\":\"say \\\"hi\\\"\\t\\u0001\"}}\n");
        }
        expect_served();
    }
}

TEST_F(RegistryHttpServer, EmptyHandlerAnswersWithTheBadFunctionCallText) {
    serve(HttpHandler{});
    auto response = split_raw_response(exchange_raw(port_, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(status_line(response.head), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(is_json_error(response.body, "internal_error", std::bad_function_call().what()));
    expect_served();
}

TEST_F(RegistryHttpServer, StartReportsBadAddressesAndBusyPorts) {
    HttpServer other;
    auto bad_address = other.start({.bind_address = "localhost"}, {});
    ASSERT_FALSE(bad_address);
    EXPECT_EQ(bad_address.error().domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(bad_address.error().code, 1);
    EXPECT_EQ(bad_address.error().message, "HttpServer: invalid IPv4 bind address 'localhost'");
    EXPECT_EQ(other.bound_port(), 0);

    serve([](const HttpRequest&) { return HttpResponse{}; });
    auto busy = other.start({.port = port_}, {});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, 11);
    EXPECT_EQ(busy.error().message,
              fmt::format("HttpServer: cannot bind 127.0.0.1:{} (errno=98: Address already in use)", port_));
    EXPECT_EQ(busy.error().system_error.value(), EADDRINUSE);
    expect_served();
}

TEST_F(RegistryHttpServer, AListenerBoundBeforeTheStartKeepsItsEarlyConnectionsForTheServer) {
    auto listener = bind_http_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message;
    const std::uint16_t port = listener->port;
    ASSERT_GT(port, 0);
    // A client that connects and sends before anyone serves waits in the backlog.
    auto early = std::async(std::launch::async, [port] { return send_loopback_http(port, "GET", "/early", {}, ""); });
    EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);

    RequestRecorder recorder;
    auto started = server_.start(std::move(*listener), {}, recorder.handler());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(server_.bound_port(), port);
    auto answer = early.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(recorder.last().path, "/early");
}

TEST_F(RegistryHttpServer, StopIsPromptAndTheServerCanStartAgain) {
    serve([](const HttpRequest&) { return HttpResponse{}; });
    Clock::time_point before = Clock::now();
    server_.stop();
    // The server threads are woken at once; the bound only catches a hang.
    EXPECT_LT(Clock::now() - before, 2000ms);
    EXPECT_EQ(server_.bound_port(), 0);
    server_.stop();

    serve([](const HttpRequest&) { return HttpResponse::json(201, "{}\n"); });
    auto response = send_loopback_http(port_, "GET", "/", {}, "");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
}

TEST_F(RegistryHttpServer, StopLetsTheInFlightRequestFinish) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    serve([&](const HttpRequest&) {
        entered.set_value();
        released.wait();
        return HttpResponse::json(200, "done\n");
    });
    auto client =
        std::async(std::launch::async, [port = port_] { return send_loopback_http(port, "GET", "/", {}, ""); });
    entered.get_future().wait();
    auto stopping = std::async(std::launch::async, [this] { server_.stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    stopping.wait();
    auto response = client.get();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done\n");
}

// Sends `bytes` one at a time, `gap` apart, until all are sent or the server closes.
void dribble(int fd, std::string_view bytes, std::chrono::milliseconds gap) {
    for (char byte : bytes) {
        if (!Zarn::Testing::send_bytes(fd, std::string_view(&byte, 1))) return;
        std::this_thread::sleep_for(gap);
    }
}

TEST_F(RegistryHttpServer, AHeadThatStopsIsClosedWithoutAnswerAfterTheIdleTime) {
    serve([](const HttpRequest&) { return HttpResponse{}; }, {.idle_timeout_ms = 500});
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd);
    Clock::time_point start = Clock::now();
    // A head that keeps moving for longer than the idle time is not closed; one that stops is.
    dribble(fd.get(), "GET / HTTP/1.1\r\nA:\r\n", 100ms);
    std::string received = Zarn::Testing::receive_until_close(fd.get());
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(received, "");
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_LT(elapsed, 6000ms);
    expect_served();
}

TEST_F(RegistryHttpServer, ABodyThatStopsIsAnsweredRequestTimeoutNotTruncated) {
    serve([](const HttpRequest&) { return HttpResponse{}; }, {.idle_timeout_ms = 500});
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n"));
    dribble(fd.get(), "0123456789", 100ms);
    auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(status_line(response.head), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(is_json_error(response.body, "request_timeout", "no byte of the request body arrived for too long"));
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 5000ms);
    expect_served();
}

TEST_F(RegistryHttpServer, HeadArrivingInTinyPiecesIsParsed) {
    RequestRecorder recorder;
    serve(recorder.handler());
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd);
    int no_delay = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    dribble(fd.get(), "PUT /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", 2ms);
    EXPECT_EQ(status_line(Zarn::Testing::receive_until_close(fd.get())), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder.last().body, "ok");
}

TEST_F(RegistryHttpServer, ClientResettingDuringTheAnswerDoesNotStopServing) {
    std::promise<void> entered;
    std::promise<void> reset_done;
    std::shared_future<void> reset = reset_done.get_future().share();
    bool first = true;
    serve([&](const HttpRequest&) {
        HttpResponse response = HttpResponse::json(200, std::string(8 << 20, 'x'));
        if (std::exchange(first, false)) {
            entered.set_value();
            reset.wait();
        }
        return response;
    });
    {
        auto fd = Zarn::Testing::connect_loopback(port_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), "GET / HTTP/1.1\r\n\r\n"));
        entered.get_future().wait();
        linger abort_on_close{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    reset_done.set_value();
    auto response = send_loopback_http(port_, "GET", "/", {}, "");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body.size(), std::size_t{8} << 20);
}

// Records the paths in the order the handler saw them, and whether two calls ever overlapped.
class OrderRecorder {
  public:
    HttpHandler handler() {
        return [this](const HttpRequest& request) {
            if (inside_.exchange(true)) overlapped_ = true;
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(request.path);
            }
            inside_ = false;
            return HttpResponse::json(200, request.path + "\n");
        };
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    bool overlapped() const { return overlapped_; }

  private:
    std::atomic<bool> inside_{false};
    std::atomic<bool> overlapped_{false};
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

TEST_F(RegistryHttpServer, SlowAndIdleClientsHoldOnlyTheirOwnConnection) {
    OrderRecorder order;
    serve(order.handler());
    auto idle = Zarn::Testing::connect_loopback(port_);
    auto half = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(idle && half);
    ASSERT_TRUE(Zarn::Testing::send_bytes(half.get(), "GET /first HTTP/1.1\r\nHost: a\r\n"));

    // Answered while the two others are still open, and before the one that began first.
    auto second = Zarn::Testing::exchange_raw(port_, "GET /second HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
    ASSERT_TRUE(Zarn::Testing::send_bytes(half.get(), "\r\n"));
    EXPECT_EQ(split_raw_response(Zarn::Testing::receive_until_close(half.get())).body, "/first\n");
    EXPECT_EQ(order.paths(), (std::vector<std::string>{"/second", "/first"}));
    EXPECT_FALSE(order.overlapped());
}

// Holds the first request for its path ("/held") in the handler until released; answers every request
// with its path.
class HeldRequest {
  public:
    explicit HeldRequest(std::string path = "/held") : path_(std::move(path)) {}
    HttpHandler handler() {
        return [this](const HttpRequest& request) {
            if (request.path == path_ && !holding_.exchange(true)) {
                entered_.set_value();
                released_.wait();
            }
            return HttpResponse::json(200, request.path + "\n");
        };
    }
    void wait_entered() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

  private:
    std::string path_;
    std::atomic<bool> holding_{false};
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// Connects a socket made ready by `prepare` to 127.0.0.1:port, with a 10 s receive time-out.
template <typename Prepare>
Zarn::System::OwnedFd connect_prepared(std::uint16_t port, Prepare prepare) {
    Zarn::System::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!prepare(fd.get())) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// A connection whose receive buffer is small, so that an unread answer stays in the server's hands.
Zarn::System::OwnedFd connect_with_small_window(std::uint16_t port, int small = 4096) {
    return connect_prepared(port, [small](int fd) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return true;
    });
}

// A connection to 127.0.0.1:port from another loopback address, which the server counts as another peer.
Zarn::System::OwnedFd connect_from(std::string_view source, std::uint16_t port) {
    return connect_prepared(port, [source](int fd) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    });
}

// The server closed the connection without a byte of answer.
void expect_dropped(int fd, std::string_view what) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << what << " is still open";
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << what << " got an answer";
}

// Nothing arrived, not even the end; the wait only bounds the look.
void expect_open(int fd, std::string_view what) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ready, 1, 300), 0) << what << " was closed";
}

std::string answer_body(int fd) { return split_raw_response(Zarn::Testing::receive_until_close(fd)).body; }

// The answer of a request that had to leave: busy, come back, never a reset.
void expect_busy(int fd, std::string_view what) {
    const auto answer = split_raw_response(Zarn::Testing::receive_until_close(fd));
    EXPECT_EQ(status_line(answer.head), "HTTP/1.1 503 Service Unavailable") << what;
    EXPECT_NE(answer.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << what << ": " << answer.head;
    EXPECT_TRUE(is_json_error(answer.body, "server_busy", "the server is busy; try again later"))
        << what << ": " << answer.body;
}

TEST_F(RegistryHttpServer, ConnectionsBeyondTheLimitWaitWhileEverySlotHoldsARequest) {
    HeldRequest held;
    serve(held.handler(), {.max_connections = 1});
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), "GET /held HTTP/1.1\r\n\r\n"));
    held.wait_entered();
    auto waiting = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(Zarn::Testing::send_bytes(waiting.get(), "GET /waiting HTTP/1.1\r\n\r\n"));
    expect_open(waiting.get(), "the connection beyond the limit");
    held.release();
    EXPECT_EQ(answer_body(holder.get()), "/held\n");
    EXPECT_EQ(answer_body(waiting.get()), "/waiting\n");
}

TEST_F(RegistryHttpServer, AtAFullTableANewcomerWaitsUntilALateHeadGivesWay) {
    HeldRequest held;
    serve(held.handler(), {.max_connections = 3, .head_grace_ms = 1000});
    // The oldest connection has its request in the handler: it is never the one to go.
    auto busy = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(Zarn::Testing::send_bytes(busy.get(), "GET /held HTTP/1.1\r\n\r\n"));
    held.wait_entered();
    auto first = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(Zarn::Testing::send_bytes(first.get(), "GET /first HTTP/1.1\r\n"));
    auto second = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(second);
    ASSERT_TRUE(Zarn::Testing::send_bytes(second.get(), "GET /second HTTP/1.1\r\n"));

    // The newcomer's request is complete: it waits, unread, and is never the one closed.
    auto third = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(third);
    ASSERT_TRUE(Zarn::Testing::send_bytes(third.get(), "GET /third HTTP/1.1\r\n\r\n"));
    // Once past its grace, the head waiting longest gives way; the other stays, as nobody else waits.
    expect_dropped(first.get(), "the oldest half-sent head");
    expect_open(second.get(), "the younger half-sent head");
    ASSERT_TRUE(Zarn::Testing::send_bytes(second.get(), "\r\n"));

    held.release();
    EXPECT_EQ(answer_body(busy.get()), "/held\n");
    EXPECT_EQ(answer_body(third.get()), "/third\n");
    EXPECT_EQ(answer_body(second.get()), "/second\n");
}

TEST_F(RegistryHttpServer, AtAFullTableTheAddressHoldingMostAnswersItsStalledBodyForAnotherAddress) {
    RequestRecorder recorder;
    serve(recorder.handler(), {.max_connections = 2});
    std::vector<Zarn::System::OwnedFd> stalled;
    for (int index = 0; index < 2; ++index) {
        stalled.push_back(Zarn::Testing::connect_loopback(port_));
        ASSERT_TRUE(
            stalled.back() &&
            Zarn::Testing::send_bytes(stalled.back().get(), "PUT /stalled HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    }
    std::this_thread::sleep_for(200ms);  // both hold their slots
    auto waiting = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(waiting && Zarn::Testing::send_bytes(waiting.get(), "GET /waiting HTTP/1.1\r\n\r\n"));
    // One of the stalled bodies is answered, its request complete in its head, never closed mute.
    pollfd answered[2] = {{.fd = stalled[0].get(), .events = POLLIN, .revents = 0},
                          {.fd = stalled[1].get(), .events = POLLIN, .revents = 0}};
    ASSERT_GE(::poll(answered, 2, 10000), 1) << "no stalled body gave way";
    const int leaving = (answered[0].revents & POLLIN) ? 0 : 1;
    expect_busy(stalled[static_cast<std::size_t>(leaving)].get(), "the stalled body that gave way");
    stalled[static_cast<std::size_t>(leaving)] = {};
    EXPECT_EQ(status_line(Zarn::Testing::receive_until_close(waiting.get())), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder.last().path, "/waiting");
    expect_open(stalled[static_cast<std::size_t>(1 - leaving)].get(), "the other stalled body");
}

TEST_F(RegistryHttpServer, APeerBeyondItsShareWaitsAndOnlyItsOwnLateHeadGivesWay) {
    HeldRequest held;
    serve(held.handler(), {.max_connections_per_peer = 1, .head_grace_ms = 1000});
    auto other = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(other) << "no second loopback address";
    ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), "GET /other HTTP/1.1\r\n"));
    auto one = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(one);
    ASSERT_TRUE(Zarn::Testing::send_bytes(one.get(), "GET /one HTTP/1.1\r\n"));

    // A second from the same address waits for the share; once past its grace, that peer's own
    // half-sent head gives way to it, not the other peer's older one.
    auto two = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(two);
    ASSERT_TRUE(Zarn::Testing::send_bytes(two.get(), "GET /held HTTP/1.1\r\n\r\n"));
    expect_dropped(one.get(), "the peer's half-sent head");
    held.wait_entered();
    expect_open(other.get(), "the other peer's half-sent head");

    // With its connection past its head, one more from that peer waits instead of being closed.
    auto three = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(three);
    ASSERT_TRUE(Zarn::Testing::send_bytes(three.get(), "GET /three HTTP/1.1\r\n\r\n"));
    expect_open(three.get(), "a connection beyond the peer's share");

    ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), "\r\n"));
    held.release();
    EXPECT_EQ(answer_body(two.get()), "/held\n");
    EXPECT_EQ(answer_body(three.get()), "/three\n");
    EXPECT_EQ(answer_body(other.get()), "/other\n");
}

TEST_F(RegistryHttpServer, ABurstBeyondTheWaitingPlacesIsAnsweredInFull) {
    OrderRecorder order;
    // Two slots for the one address and three waiting places: the rest of the burst stays in the
    // listen backlog, as the line keeps moving.
    serve(order.handler(), {.max_connections = 4, .max_connections_per_peer = 2, .max_waiting_connections = 3});
    std::vector<Zarn::System::OwnedFd> burst;
    for (int index = 0; index < 40; ++index) {
        burst.push_back(Zarn::Testing::connect_loopback(port_));
        ASSERT_TRUE(burst.back());
        ASSERT_TRUE(Zarn::Testing::send_bytes(burst.back().get(), fmt::format("GET /{} HTTP/1.1\r\n\r\n", index)));
    }
    for (int index = 0; index < 40; ++index) {
        EXPECT_EQ(answer_body(burst[static_cast<std::size_t>(index)].get()), fmt::format("/{}\n", index));
    }
}

TEST_F(RegistryHttpServer, ALineThatStopsMovingGivesUpTheNewestOfTheBusiestAddressWithAnAnswer) {
    OrderRecorder order;
    serve(order.handler(), {.max_connections = 4,
                            .max_connections_per_peer = 2,
                            .head_grace_ms = 600000,
                            .max_waiting_connections = 3,
                            .waiting_grace_ms = 100});
    // One address holds its two slots with half-sent heads, fills the three waiting places and
    // leaves two more in the backlog, ahead of another address.
    std::vector<Zarn::System::OwnedFd> busy;
    for (int index = 0; index < 7; ++index) {
        busy.push_back(Zarn::Testing::connect_loopback(port_));
        ASSERT_TRUE(busy.back());
        const std::string head = fmt::format("GET /{} HTTP/1.1\r\n", index);
        ASSERT_TRUE(Zarn::Testing::send_bytes(busy.back().get(), index < 2 ? head : head + "\r\n"));
    }
    auto other = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(other) << "no second loopback address";
    ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), "GET /other HTTP/1.1\r\n\r\n"));

    // The waiters have waited five graces with their requests in: the backlog is taken, the busy
    // address's newcomers are told to come back at once, and the other address gets in.
    EXPECT_EQ(answer_body(other.get()), "/other\n");
    for (std::size_t index = 5; index < 7; ++index) {
        const auto refused = split_raw_response(Zarn::Testing::receive_until_close(busy[index].get()));
        EXPECT_EQ(status_line(refused.head), "HTTP/1.1 503 Service Unavailable") << index;
        EXPECT_NE(refused.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.head;
        EXPECT_TRUE(is_json_error(refused.body, "server_busy", "the server is busy; try again later")) << refused.body;
    }
    // A newcomer refused before it sent anything is not reset when its request comes after the
    // answer: what it sends is drained, and it reads the answer to a clean end.
    auto late = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(late);
    pollfd answered{.fd = late.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "the newcomer was not answered";
    ASSERT_TRUE(Zarn::Testing::send_bytes(
        late.get(), "PUT /late HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'z')));
    std::string answer;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::recv(late.get(), chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << "the refused newcomer was reset: errno " << errno;
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    for (std::size_t index = 2; index < 5; ++index) expect_open(busy[index].get(), "a waiting connection");

    for (std::size_t index = 0; index < 2; ++index) ASSERT_TRUE(Zarn::Testing::send_bytes(busy[index].get(), "\r\n"));
    for (std::size_t index = 0; index < 5; ++index) {
        EXPECT_EQ(answer_body(busy[index].get()), fmt::format("/{}\n", index));
    }
}

TEST_F(RegistryHttpServer, AnAddressHoldingItsShareAndTheWaitingPlacesDoesNotSlowAnotherAddressesWayIn) {
    constexpr std::size_t kBig = std::size_t{16} << 20;
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path == "/big" ? std::string(kBig, 'x') : request.path + "\n");
        },
        {.max_connections = 8, .max_connections_per_peer = 2, .max_waiting_connections = 3, .waiting_grace_ms = 100});
    // One address holds its two slots with downloads it does not read, fills the three waiting
    // places with prompt requests and leaves four more in the backlog.
    std::vector<Zarn::System::OwnedFd> holders;
    for (int index = 0; index < 2; ++index) {
        holders.push_back(connect_with_small_window(port_));
        ASSERT_TRUE(holders.back());
        ASSERT_TRUE(Zarn::Testing::send_bytes(holders.back().get(), "GET /big HTTP/1.1\r\n\r\n"));
        char byte = 0;
        ASSERT_EQ(::recv(holders.back().get(), &byte, 1, MSG_PEEK), 1);
    }
    std::vector<Zarn::System::OwnedFd> busy;
    for (int index = 0; index < 7; ++index) {
        busy.push_back(Zarn::Testing::connect_loopback(port_));
        ASSERT_TRUE(busy.back());
        ASSERT_TRUE(Zarn::Testing::send_bytes(busy.back().get(), fmt::format("GET /{} HTTP/1.1\r\n\r\n", index)));
    }
    // The waiters have waited five graces: those in the backlog are taken and told to come back.
    for (std::size_t index = 3; index < 7; ++index) {
        const auto refused = split_raw_response(Zarn::Testing::receive_until_close(busy[index].get()));
        EXPECT_EQ(status_line(refused.head), "HTTP/1.1 503 Service Unavailable") << index;
    }

    // Another address's requests, one after another, are each taken and let in at once: nothing the
    // busy address does moves a clock for them.
    const Clock::time_point began = Clock::now();
    for (int index = 0; index < 40; ++index) {
        auto other = connect_from("127.0.0.2", port_);
        ASSERT_TRUE(other) << "no second loopback address";
        ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), fmt::format("GET /other{} HTTP/1.1\r\n\r\n", index)));
        EXPECT_EQ(answer_body(other.get()), fmt::format("/other{}\n", index));
    }
    EXPECT_LT(Clock::now() - began, 6s);
    for (std::size_t index = 0; index < 3; ++index) expect_open(busy[index].get(), "a waiting connection");
}

TEST(RegistryHttpServerSlots, FollowTheDescriptorLimitWithinBounds) {
    struct Case {
        std::uint64_t open_file_limit;
        std::uint32_t slots;
    };
    const Case cases[] = {{0, 16},        {128, 16},      {1024, 298},     {12416, 4096},    {65536, 21802},
                          {98431, 32767}, {98432, 32768}, {524288, 32768}, {1048576, 32768}, {UINT64_MAX, 32768}};
    for (const Case& c : cases) EXPECT_EQ(connection_slots_for(c.open_file_limit), c.slots) << c.open_file_limit;
}

TEST_F(RegistryHttpServer, StopClosesEveryConnection) {
    serve([](const HttpRequest&) { return HttpResponse{}; });
    auto idle = Zarn::Testing::connect_loopback(port_);
    auto half = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(idle && half);
    ASSERT_TRUE(Zarn::Testing::send_bytes(half.get(), "GET / HTTP/1.1\r\n"));
    server_.stop();
    for (int fd : {idle.get(), half.get()}) {
        std::array<char, 12> head{};
        const ssize_t got = ::recv(fd, head.data(), head.size(), MSG_WAITALL);
        // Closed, or answered busy when the stop found it still in the backlog; never reset, nor merely
        // quiet until the receive time-out.
        EXPECT_TRUE(got == 0 || (got == 12 && std::string_view(head.data(), 12) == "HTTP/1.1 503"))
            << "recv gave " << got << ", errno " << errno;
    }
}

TEST_F(RegistryHttpServer, AConnectionWaitingForASlotAtStopIsAnsweredBusy) {
    serve([](const HttpRequest&) { return HttpResponse{}; }, {.max_connections = 1, .head_grace_ms = 60000});
    auto occupant = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(occupant && Zarn::Testing::send_bytes(occupant.get(), "GET / HTTP/1.1\r\n"));
    auto waiting = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(waiting && Zarn::Testing::send_bytes(waiting.get(), "GET /waiting HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // accepted into the waiting room
    server_.stop();
    const auto answer = split_raw_response(Zarn::Testing::receive_until_close(waiting.get()));
    EXPECT_EQ(status_line(answer.head), "HTTP/1.1 503 Service Unavailable") << answer.head;
    EXPECT_NE(answer.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer.head;
}

// A client connecting now is refused at once, or its request answered busy; never left unanswered
// until the connection is reset or closed.
void expect_refused_or_busy(std::uint16_t port, std::string_view what) {
    auto fd = connect_prepared(port, [](int) { return true; });
    if (!fd) {
        EXPECT_EQ(errno, ECONNREFUSED) << what;  // the failed connect's: closing its socket keeps it
        return;
    }
    ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), "GET /newcomer HTTP/1.1\r\n\r\n")) << what;
    expect_busy(fd.get(), what);
}

TEST_F(RegistryHttpServer, AStopAnswersItsBacklogBusyAndRefusesConnectionsMadeWhileItDrains) {
    // One slot and one waiting place, kept however long anyone waits: a reader that takes nothing of a
    // long answer holds the slot (and the stop's drain), one connection waits, the next ones stay in
    // the listen backlog: more than the stop drains at once (32), so that the rest are answered and
    // closed at once.
    serve([](const HttpRequest&) { return HttpResponse::json(200, std::string(std::size_t{8} << 20, 'x')); },
          {.max_connections = 1, .give_way_ms = 60000, .max_waiting_connections = 1, .waiting_grace_ms = 60000});
    auto reader = connect_with_small_window(port_);
    ASSERT_TRUE(reader && Zarn::Testing::send_bytes(reader.get(), "GET /long HTTP/1.1\r\n\r\n"));
    char first = 0;
    ASSERT_EQ(::recv(reader.get(), &first, 1, 0), 1);
    auto waiting = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(waiting && Zarn::Testing::send_bytes(waiting.get(), "GET /waiting HTTP/1.1\r\n\r\n"));
    std::vector<Zarn::System::OwnedFd> backlog;
    for (int index = 0; index < 40; ++index) {
        backlog.push_back(connect_from("127.0.0.3", port_));
        ASSERT_TRUE(backlog.back() && Zarn::Testing::send_bytes(backlog.back().get(), "GET /backlog HTTP/1.1\r\n\r\n"));
    }

    auto stopping = std::async(std::launch::async, [this] { server_.stop(); });
    // The waiting connection's answer says that the stop has begun; the reader still holds its drain.
    expect_busy(waiting.get(), "the waiting connection");
    expect_refused_or_busy(port_, "a connection made while the stop drains");
    for (std::size_t index = 0; index < backlog.size(); ++index)
        expect_busy(backlog[index].get(), fmt::format("connection {} in the backlog", index));
    stopping.wait();
}

TEST_F(RegistryHttpServer, FileBodyIsSentFromItsFile) {
    ZarnTest::ScratchDir dir("http-file-body");
    ZarnTest::write_text(dir / "blob", "0123456789abcdef");
    auto file = std::make_shared<Zarn::System::OwnedFd>(::open((dir / "blob").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*file);
    serve([file](const HttpRequest&) {
        HttpResponse response;
        response.body = "ignored when a file body is set";
        response.file_body = HttpFileBody{.file = file, .offset = 3, .length = 10};
        return response;
    });
    auto whole = split_raw_response(exchange_raw(port_, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_NE(whole.head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << whole.head;
    EXPECT_EQ(whole.body, "3456789abc");
    auto head = split_raw_response(exchange_raw(port_, "HEAD / HTTP/1.1\r\n\r\n"));
    EXPECT_NE(head.head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head.head;
    EXPECT_EQ(head.body, "");
}

TEST_F(RegistryHttpServer, ASharedBodyIsSentWholeToEveryConnectionAtOnce) {
    // Larger than what the sockets buffer, so that every answer is still being written when the
    // first is read.
    std::string pattern(4 << 20, '\0');
    for (std::size_t index = 0; index < pattern.size(); ++index) pattern[index] = static_cast<char>('a' + index % 23);
    const auto text = std::make_shared<const std::string>(std::move(pattern));
    serve([text](const HttpRequest&) { return HttpResponse::json(200, text); });
    std::vector<Zarn::System::OwnedFd> clients;
    for (int index = 0; index < 4; ++index) {
        clients.push_back(Zarn::Testing::connect_loopback(port_));
        ASSERT_TRUE(clients.back() && Zarn::Testing::send_bytes(clients.back().get(), "GET / HTTP/1.1\r\n\r\n"));
    }
    for (const auto& client : clients) {
        const auto answer = split_raw_response(Zarn::Testing::receive_until_close(client.get()));
        EXPECT_NE(answer.head.find(fmt::format("\r\nContent-Length: {}\r\n", text->size())), std::string::npos);
        EXPECT_TRUE(answer.body == *text) << "received " << answer.body.size() << " bytes";
    }
    auto head = split_raw_response(exchange_raw(port_, "HEAD / HTTP/1.1\r\n\r\n"));
    EXPECT_NE(head.head.find(fmt::format("\r\nContent-Length: {}\r\n", text->size())), std::string::npos);
    EXPECT_EQ(head.body, "");
}

// Reads the "100 Continue" that invites a body, waiting at most `wait_ms` for it.
bool invited_to_send(int fd, int wait_ms) {
    const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, wait_ms) != 1) return false;
    std::string received(interim.size(), '\0');
    return ::recv(fd, received.data(), received.size(), MSG_WAITALL) == static_cast<ssize_t>(interim.size()) &&
           received == interim;
}

const std::string kInvitedUpload = "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n";

HttpHandler body_size_answer() {
    return [](const HttpRequest& request) { return HttpResponse::json(200, std::to_string(request.body.size())); };
}

TEST_F(RegistryHttpServer, BodiesAreBufferedWithinABoundAcrossConnections) {
    // A body received in full fills the storage while it waits for the handler: an upload of another
    // address is not invited, however long that takes (a complete body is never taken back), and is
    // invited once the first is done.
    HeldRequest held;
    serve(held.handler(), {.max_body_bytes = 1000, .body_storage_bytes = 1000});
    auto holder = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(holder && Zarn::Testing::send_bytes(holder.get(), "PUT /held" + kInvitedUpload.substr(5)));
    ASSERT_TRUE(invited_to_send(holder.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), std::string(1000, 'a')));
    held.wait_entered();
    auto other = connect_from("127.0.0.6", port_);
    ASSERT_TRUE(other && Zarn::Testing::send_bytes(other.get(), kInvitedUpload));
    // Nothing can arrive while the budget is taken; the wait only bounds the look, several graces long.
    EXPECT_FALSE(invited_to_send(other.get(), 2500));
    expect_open(other.get(), "the upload waiting for storage");
    held.release();
    EXPECT_EQ(answer_body(holder.get()), "/held\n");
    ASSERT_TRUE(invited_to_send(other.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), std::string(1000, 'b')));
    EXPECT_EQ(answer_body(other.get()), "/\n");
}

TEST_F(RegistryHttpServer, AnAddressHoldingMoreStorageThanAnotherWouldGivesABodyStillArrivingUpAnswered) {
    // One address's two bodies, each a byte short, take the whole storage as they arrive. Another
    // address's upload then waits for room (or, let in first, for its next step), and within the
    // grace one of the first address's bodies gives way, answered busy (its client may come back);
    // the other is kept and answered, and so is the newcomer.
    serve(body_size_answer(), {.max_body_bytes = 1000, .body_storage_bytes = 2000});
    std::array<Zarn::System::OwnedFd, 2> first;
    for (auto& fd : first) {
        fd = Zarn::Testing::connect_loopback(port_);
        ASSERT_TRUE(fd && Zarn::Testing::send_bytes(fd.get(), kInvitedUpload));
        ASSERT_TRUE(invited_to_send(fd.get(), 10000));
        ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), std::string(999, 'f')));
    }
    auto other = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(other && Zarn::Testing::send_bytes(other.get(), kInvitedUpload));
    ASSERT_TRUE(invited_to_send(other.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(other.get(), std::string(1000, 'o')));

    std::array<pollfd, 2> answered{pollfd{.fd = first[0].get(), .events = POLLIN, .revents = 0},
                                   pollfd{.fd = first[1].get(), .events = POLLIN, .revents = 0}};
    ASSERT_EQ(::poll(answered.data(), answered.size(), 10000), 1);
    const std::size_t gave_way = (answered[0].revents & POLLIN) != 0 ? 0 : 1;
    expect_busy(first[gave_way].get(), "a body of the address holding more");
    EXPECT_EQ(answer_body(other.get()), "1000");
    const int kept = first[1 - gave_way].get();
    expect_open(kept, "the first address's other body");
    ASSERT_TRUE(Zarn::Testing::send_bytes(kept, "f"));
    EXPECT_EQ(answer_body(kept), "1000");
}

TEST_F(RegistryHttpServer, AtAFullTableTheSlowestBodyOfTheAddressHoldingMostIsAnsweredAndOneAheadStays) {
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path + " " + std::to_string(request.body.size()));
        },
        {.max_connections = 2});
    // 100 KB/s for a body of 300000 bytes, and a byte every 100 ms for one of 1000: both keep
    // bringing bytes; when another address waits, the slower gives way, with an answer.
    auto ahead = Zarn::Testing::connect_loopback(port_);
    auto behind = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(ahead && behind);
    ASSERT_TRUE(Zarn::Testing::send_bytes(ahead.get(), "PUT /ahead HTTP/1.1\r\nContent-Length: 300000\r\n\r\n"));
    ASSERT_TRUE(Zarn::Testing::send_bytes(behind.get(), "PUT /behind HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"));
    std::thread steady([socket = ahead.get()] {
        for (int piece = 0; piece < 30; ++piece) {
            if (!Zarn::Testing::send_bytes(socket, std::string(10000, 's'))) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::thread trickle(dribble, behind.get(), std::string(1000, 't'), 100ms);

    auto newcomer = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(newcomer && Zarn::Testing::send_bytes(newcomer.get(), "GET /newcomer HTTP/1.1\r\n\r\n"));
    expect_busy(behind.get(), "the trickled body");
    ::shutdown(behind.get(), SHUT_RDWR);
    trickle.join();
    EXPECT_EQ(answer_body(newcomer.get()), "/newcomer 0");
    steady.join();
    EXPECT_EQ(answer_body(ahead.get()), "/ahead 300000");
}

TEST_F(RegistryHttpServer, TheStorageOfStoppedBodiesGoesToTheBodyWaitingBehindThem) {
    // The four holders of the storage, one body each, send nothing and leave at the idle time (they
    // are not asked to give way sooner); the one waiting behind them, longer than that, then has its
    // whole idle time for its own body.
    serve(body_size_answer(),
          {.max_body_bytes = 1000, .body_storage_bytes = 4000, .idle_timeout_ms = 1000, .give_way_ms = 600000});
    std::vector<Zarn::System::OwnedFd> holders;
    for (int index = 0; index < 4; ++index) {
        holders.push_back(connect_from("127.0.0." + std::to_string(index + 2), port_));
        ASSERT_TRUE(holders.back() && Zarn::Testing::send_bytes(holders.back().get(), kInvitedUpload));
        ASSERT_TRUE(invited_to_send(holders.back().get(), 10000)) << index;
    }
    auto waiting = connect_from("127.0.0.6", port_);
    ASSERT_TRUE(waiting && Zarn::Testing::send_bytes(waiting.get(), kInvitedUpload));
    ASSERT_TRUE(invited_to_send(waiting.get(), 20000));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Zarn::Testing::send_bytes(waiting.get(), std::string(1000, 'w')));
    EXPECT_EQ(answer_body(waiting.get()), "1000");
    for (const auto& fd : holders) {
        auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
        EXPECT_TRUE(
            is_json_error(response.body, "request_timeout", "no byte of the request body arrived for too long"));
    }
}

TEST_F(RegistryHttpServer, BodiesTrickledAtNineKilobytesASecondHoldWhatTheySentAndAPublishGoesThrough) {
    // 1 MiB of storage in steps of 16 KiB; four addresses declare 1,000,000-byte bodies and send 900
    // bytes every 100 ms. Granted whole, one would hold nearly all of it for many minutes; in steps
    // each holds what it sent, and another address's 200,000 bytes at full speed are answered.
    serve(body_size_answer(), {.max_body_bytes = 1000000, .body_storage_bytes = 1 << 20});
    const std::string declared = "PUT / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    std::vector<Zarn::System::OwnedFd> trickled;
    std::vector<std::thread> senders;
    for (int index = 0; index < 4; ++index) {
        trickled.push_back(connect_from("127.0.0." + std::to_string(index + 2), port_));
        ASSERT_TRUE(trickled.back() && Zarn::Testing::send_bytes(trickled.back().get(), declared));
    }
    for (auto& fd : trickled)
        senders.emplace_back([socket = fd.get()] {
            for (int piece = 0; piece < 60; ++piece) {
                if (!Zarn::Testing::send_bytes(socket, std::string(900, 't'))) return;
                std::this_thread::sleep_for(100ms);
            }
        });
    std::this_thread::sleep_for(500ms);
    auto honest = connect_from("127.0.0.9", port_);
    ASSERT_TRUE(honest && Zarn::Testing::send_bytes(honest.get(), "PUT / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
                                                                      std::string(200000, 'h')));
    EXPECT_EQ(answer_body(honest.get()), "200000");
    // Answered while the trickles still come, none of them refused for it.
    for (auto& fd : trickled) expect_open(fd.get(), "a trickled body");
    for (auto& fd : trickled) ::shutdown(fd.get(), SHUT_RDWR);
    for (std::thread& sender : senders) sender.join();
}

TEST_F(RegistryHttpServer, ABodyThatKeepsMovingIsReadToItsEndHoweverLongItTakes) {
    // 30 pieces 150 ms apart: many idle times long in all, and no pause reaches one.
    serve(body_size_answer(), {.idle_timeout_ms = 400});
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd && Zarn::Testing::send_bytes(fd.get(), "PUT /steady HTTP/1.1\r\nContent-Length: 3000\r\n\r\n"));
    for (int piece = 0; piece < 30; ++piece) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(Zarn::Testing::send_bytes(fd.get(), std::string(100, 's'))) << piece;
    }
    EXPECT_EQ(answer_body(fd.get()), "3000");
}

TEST_F(RegistryHttpServer, AtAFullTableTheNewestUploadOfTheBusiestAddressWaitingForMemoryIsAnsweredBusy) {
    HeldRequest held;
    serve(held.handler(), {.max_body_bytes = 1000, .body_storage_bytes = 1000, .max_connections = 6});
    // The first address's body, received in full, takes the whole storage while the handler holds
    // it; three more addresses wait for the handler with requests that hold none.
    std::vector<Zarn::System::OwnedFd> holders;
    holders.push_back(connect_from("127.0.0.2", port_));
    ASSERT_TRUE(holders.back() &&
                Zarn::Testing::send_bytes(holders.back().get(), "PUT /held" + kInvitedUpload.substr(5)));
    ASSERT_TRUE(invited_to_send(holders.back().get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(holders.back().get(), std::string(1000, 'h')));
    held.wait_entered();
    for (int index = 1; index < 4; ++index) {
        holders.push_back(connect_from("127.0.0." + std::to_string(index + 2), port_));
        ASSERT_TRUE(holders.back() && Zarn::Testing::send_bytes(holders.back().get(), "GET /queued HTTP/1.1\r\n\r\n"));
    }
    // The first address waits with two more uploads: the table is full.
    auto first_more = connect_from("127.0.0.2", port_);
    auto last_more = connect_from("127.0.0.2", port_);
    for (int fd : {first_more.get(), last_more.get()}) {
        ASSERT_TRUE(fd >= 0 && Zarn::Testing::send_bytes(fd, kInvitedUpload));
        EXPECT_FALSE(invited_to_send(fd, 100));
    }
    // As a client does that stops waiting for its invitation.
    ASSERT_TRUE(Zarn::Testing::send_bytes(last_more.get(), std::string(300, 'x')));

    // A newcomer of another address waits for a slot: the address holding most gives up its newest
    // upload waiting for storage, answered (its body with the handler stays, and is never taken
    // back); the others keep waiting.
    auto newcomer = connect_from("127.0.0.7", port_);
    ASSERT_TRUE(newcomer && Zarn::Testing::send_bytes(newcomer.get(), "GET /newcomer HTTP/1.1\r\n\r\n"));
    expect_busy(last_more.get(), "the newest upload of the busiest address");
    expect_open(first_more.get(), "the busiest address's older upload");

    held.release();
    EXPECT_EQ(answer_body(holders[0].get()), "/held\n");
    for (int index = 1; index < 4; ++index) EXPECT_EQ(answer_body(holders[index].get()), "/queued\n");
    EXPECT_EQ(answer_body(newcomer.get()), "/newcomer\n");
    ASSERT_TRUE(invited_to_send(first_more.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(first_more.get(), std::string(1000, 'b')));
    EXPECT_EQ(answer_body(first_more.get()), "/\n");
}

TEST_F(RegistryHttpServer, AnUploadWaitsForStorageAsLongAsItsTurnTakesAndIsAnsweredBusyAtStop) {
    HeldRequest held;
    HeldRequest held_at_stop("/at-stop");
    serve([first = held.handler(), second = held_at_stop.handler()](
              const HttpRequest& request) { return request.path == "/at-stop" ? second(request) : first(request); },
          {.max_body_bytes = 1000, .body_storage_bytes = 1000, .idle_timeout_ms = 500});
    // A body received in full takes the storage while the handler holds it. Another upload of its
    // address waits, many idle times long, and gets it once the holder is done.
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder && Zarn::Testing::send_bytes(holder.get(), "PUT /held" + kInvitedUpload.substr(5)));
    ASSERT_TRUE(invited_to_send(holder.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), std::string(1000, 'h')));
    held.wait_entered();
    auto late = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(late && Zarn::Testing::send_bytes(late.get(), kInvitedUpload));
    EXPECT_FALSE(invited_to_send(late.get(), 3000));
    held.release();
    EXPECT_EQ(answer_body(holder.get()), "/held\n");
    ASSERT_TRUE(invited_to_send(late.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(late.get(), std::string(1000, 'l')));
    EXPECT_EQ(answer_body(late.get()), "/\n");

    auto occupying = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(occupying && Zarn::Testing::send_bytes(occupying.get(), "PUT /at-stop" + kInvitedUpload.substr(5)));
    ASSERT_TRUE(invited_to_send(occupying.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(occupying.get(), std::string(1000, 'o')));
    held_at_stop.wait_entered();
    auto parked = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(parked && Zarn::Testing::send_bytes(parked.get(), kInvitedUpload));
    EXPECT_FALSE(invited_to_send(parked.get(), 300));
    // The handler still holds a request: the stop waits for it, and answers the upload waiting at once.
    auto stopping = std::async(std::launch::async, [this] { server_.stop(); });
    expect_busy(parked.get(), "an upload waiting at stop");
    held_at_stop.release();
    stopping.get();
    EXPECT_EQ(answer_body(occupying.get()), "/at-stop\n");
}

// The server's end of a client's connection, found among this process's descriptors (the server
// runs in it); borrowed, and only looked at. -1 when there is none.
int server_end_of(int client) {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// A socket that is not read is capped at this (the kernel's double of the 16 KiB asked).
constexpr int kCappedReceiveBuffer = 32768;

// The server's end of `client` once its receive buffer satisfies `wanted`; -1 if it does not within
// 10 s (a bound on the wait only: the server caps or restores it in its own time).
template <typename Wanted>
int server_end_once(int client, Wanted wanted) {
    for (int look = 0; look < 1000; ++look) {
        const int end = server_end_of(client);
        if (end >= 0 && wanted(receive_buffer_of(end))) return end;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

int parked_end_of(int client) {
    return server_end_once(client, [](int bytes) { return bytes > 0 && bytes <= kCappedReceiveBuffer; });
}

// Room is granted as bytes come: an invited upload as long as storage (kInvitedUpload for 1000 bytes)
// sends all but its last byte and holds the whole of it once the server has read them (its socket
// holds none unread; the server reads a body step by step within one turn while room is free).
bool holds_all_storage(int holder, std::size_t storage = 1000) {
    if (!Zarn::Testing::send_bytes(holder, std::string(storage - 1, 'h'))) return false;
    for (int look = 0; look < 1000; ++look) {
        const int end = server_end_of(holder);
        if (end >= 0 && unread_bytes_of(end) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Sends what the socket takes at once, without waiting; how much that was.
std::size_t send_what_fits(int fd, std::size_t most) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(65536, 'p');
    std::size_t sent = 0;
    while (sent < most) {
        const ssize_t took = ::send(fd, chunk.data(), std::min(chunk.size(), most - sent), MSG_NOSIGNAL);
        if (took <= 0) break;
        sent += static_cast<std::size_t>(took);
    }
    ::fcntl(fd, F_SETFL, flags);
    return sent;
}

TEST_F(RegistryHttpServer, ABodyWaitingForRoomHasItsReceiveBufferCappedUntilItIsGranted) {
    // Storage in steps of 1000 bytes: few enough for the 2 MiB body once it is granted.
    constexpr std::size_t kLength = 2 << 20;
    constexpr std::size_t kStorage = 64000;
    serve(body_size_answer(), {.max_body_bytes = kLength, .body_storage_bytes = kStorage, .give_way_ms = 600000});
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder &&
                Zarn::Testing::send_bytes(holder.get(), fmt::format("PUT / HTTP/1.1\r\nExpect: 100-continue\r\n"
                                                                    "Content-Length: {}\r\n\r\n",
                                                                    kStorage)));
    ASSERT_TRUE(invited_to_send(holder.get(), 10000));
    ASSERT_TRUE(holds_all_storage(holder.get(), kStorage));
    auto parked = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(parked && Zarn::Testing::send_bytes(parked.get(), fmt::format("PUT / HTTP/1.1\r\nContent-Length: "
                                                                              "{}\r\n\r\n",
                                                                              kLength)));
    const int end = parked_end_of(parked.get());
    ASSERT_GE(end, 0) << "the waiting body's socket is capped";
    // The client pushes what it can: the kernel holds about the cap of it (an uncapped socket, its
    // whole autotuned window, over 120 KiB on loopback), the rest stays with the client.
    const std::size_t pushed = send_what_fits(parked.get(), kLength);
    EXPECT_LE(unread_bytes_of(end), 2 * kCappedReceiveBuffer) << pushed << " bytes pushed";

    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), "h"));
    EXPECT_EQ(answer_body(holder.get()), std::to_string(kStorage));
    // Granted, it has room to be read at speed again.
    EXPECT_EQ(server_end_once(parked.get(), [](int bytes) { return bytes > kCappedReceiveBuffer; }), end);
    ASSERT_TRUE(Zarn::Testing::send_bytes(parked.get(), std::string(kLength - pushed, 'p')));
    EXPECT_EQ(answer_body(parked.get()), std::to_string(kLength));
}

TEST_F(RegistryHttpServer, AClientThatHangsUpWhileItsBodyWaitsForRoomFreesItsSlot) {
    // A table of two slots, one address holding both (one body being read, one waiting for the
    // storage the first holds); nobody is made to give way.
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path + " " + std::to_string(request.body.size()));
        },
        {.max_body_bytes = 1000, .body_storage_bytes = 1000, .max_connections = 2, .give_way_ms = 600000});
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder && Zarn::Testing::send_bytes(holder.get(), kInvitedUpload));
    ASSERT_TRUE(invited_to_send(holder.get(), 10000));
    ASSERT_TRUE(holds_all_storage(holder.get()));
    auto gone = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(gone && Zarn::Testing::send_bytes(gone.get(), kInvitedUpload));
    ASSERT_GE(parked_end_of(gone.get()), 0) << "the second body waits for room";
    auto newcomer = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(newcomer && Zarn::Testing::send_bytes(newcomer.get(), "GET /newcomer HTTP/1.1\r\n\r\n"));
    expect_open(newcomer.get(), "the newcomer, while the table is full");

    gone = {};  // its client goes away: its slot is free long before its body could have been granted
    EXPECT_EQ(answer_body(newcomer.get()), "/newcomer 0");
    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), "h"));
    EXPECT_EQ(answer_body(holder.get()), "/ 1000");
}

TEST_F(RegistryHttpServer, AShortBodySentWholeWaitsInItsSocketForRoomAndIsAnsweredAfterItsClientEndedSending) {
    serve(body_size_answer(), {.max_body_bytes = 1000, .body_storage_bytes = 1000, .give_way_ms = 600000});
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder && Zarn::Testing::send_bytes(holder.get(), kInvitedUpload));
    ASSERT_TRUE(invited_to_send(holder.get(), 10000));
    ASSERT_TRUE(holds_all_storage(holder.get()));
    // Its body came with its head, whole, and its client ended its side: it is read only within a
    // grant, and answered then.
    auto whole = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(whole && Zarn::Testing::send_bytes(
                             whole.get(), "PUT / HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'w')));
    ASSERT_EQ(::shutdown(whole.get(), SHUT_WR), 0);
    const int end = parked_end_of(whole.get());
    ASSERT_GE(end, 0) << "the whole short body waits for room";
    expect_open(whole.get(), "the short body waiting for room");
    EXPECT_EQ(unread_bytes_of(end), 500);

    ASSERT_TRUE(Zarn::Testing::send_bytes(holder.get(), "h"));
    EXPECT_EQ(answer_body(holder.get()), "1000");
    EXPECT_EQ(answer_body(whole.get()), "500");
}

TEST_F(RegistryHttpServer, AHeadCheckAnswersBeforeAnyBodyIsInvitedOrRead) {
    std::atomic<int> handled{0};
    serve(
        [&](const HttpRequest& request) {
            ++handled;
            return HttpResponse::json(200, std::to_string(request.body.size()));
        },
        {.max_body_bytes = 1000, .head_check = [](const HttpRequest& head) -> HeadVerdict {
             if (head.path != "/refused") return {};
             return {.answer = HttpResponse::error_json(401, "unauthorized", "authentication required")};
         }});
    // More refused uploads from one address than its share of the body memory would hold.
    for (int index = 0; index < 3; ++index) {
        auto refused = Zarn::Testing::connect_loopback(port_);
        ASSERT_TRUE(refused);
        ASSERT_TRUE(Zarn::Testing::send_bytes(
            refused.get(), "PUT /refused HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
        // Still sending after the answer: the rest is drained, so the answer is read, not reset.
        ASSERT_TRUE(Zarn::Testing::send_bytes(refused.get(), std::string(300, 'r')));
        auto response = split_raw_response(Zarn::Testing::receive_until_close(refused.get()));
        EXPECT_EQ(status_line(response.head), "HTTP/1.1 401 Unauthorized");
        EXPECT_TRUE(is_json_error(response.body, "unauthorized", "authentication required"));
    }
    // A HEAD request gets the head of that answer only.
    auto head_only = split_raw_response(exchange_raw(port_, "HEAD /refused HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"));
    EXPECT_EQ(status_line(head_only.head), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(head_only.body, "");
    // A request that came whole with its head, without a body or with one, takes no handler's turn either.
    for (const std::string_view whole :
         {"PUT /refused HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "GET /refused HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(status_line(split_raw_response(exchange_raw(port_, whole)).head), "HTTP/1.1 401 Unauthorized")
            << whole;
    }
    EXPECT_EQ(split_raw_response(exchange_raw(port_, "GET /served HTTP/1.1\r\n\r\n")).body, "0");
    EXPECT_EQ(handled.load(), 1);
    // The refused ones took none of the address's body memory.
    auto accepted = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(accepted && Zarn::Testing::send_bytes(accepted.get(), kInvitedUpload));
    ASSERT_TRUE(invited_to_send(accepted.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(accepted.get(), std::string(1000, 'a')));
    EXPECT_EQ(answer_body(accepted.get()), "1000");
}

TEST_F(RegistryHttpServer, WithNobodyWaitingAnAnswerIsCutOnlyWhenItsSocketTakesNothingForTheLongestPause) {
    constexpr std::size_t kBig = std::size_t{32} << 20;
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path == "/big" ? std::string(kBig, 'x') : "small\n");
        },
        {.send_pause_ms = 1000});
    auto stalled = connect_with_small_window(port_);
    auto slow = connect_with_small_window(port_, 65536);
    ASSERT_TRUE(stalled && slow);
    ASSERT_TRUE(Zarn::Testing::send_bytes(stalled.get(), "GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(Zarn::Testing::send_bytes(slow.get(), "GET /big HTTP/1.1\r\n\r\n"));
    char chunk[4096];
    const ssize_t first = ::recv(stalled.get(), chunk, 1024, 0);
    ASSERT_GT(first, 0);

    // About 200 KiB/s for 4 s: far too slow for the server's socket to report room again within the
    // longest pause, yet it takes bytes all along.
    std::size_t received = 0;
    for (int turn = 0; turn < 200; ++turn) {
        const ssize_t got = ::recv(slow.get(), chunk, sizeof chunk, 0);
        ASSERT_GT(got, 0) << "the slow reader was cut after " << received << " bytes";
        received += static_cast<std::size_t>(got);
        std::this_thread::sleep_for(20ms);
    }
    // The reader that took nothing for 4 s was reset, its queued bytes dropped.
    std::string rest = Zarn::Testing::receive_until_close(stalled.get());
    EXPECT_LT(static_cast<std::size_t>(first) + rest.size(), kBig);
    expect_served();
}

TEST_F(RegistryHttpServer, AReaderPausingForLessThanTheLongestPauseGetsTheWholeAnswer) {
    constexpr std::size_t kBig = std::size_t{8} << 20;
    serve([](const HttpRequest&) { return HttpResponse::json(200, std::string(kBig, 'x')); }, {.send_pause_ms = 3000});
    auto reader = connect_with_small_window(port_, 262144);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(Zarn::Testing::send_bytes(reader.get(), "GET / HTTP/1.1\r\n\r\n"));
    // What a client limiting its rate does: it takes a good part at once, then nothing for half the
    // longest pause, while the server still holds most of the answer.
    std::string received;
    std::vector<char> chunk(65536);
    for (int burst = 0; burst < 30; ++burst) {
        const std::size_t quota = received.size() + (std::size_t{2} << 20);
        ssize_t got = 1;
        while (received.size() < quota && (got = ::recv(reader.get(), chunk.data(), chunk.size(), 0)) > 0) {
            received.append(chunk.data(), static_cast<std::size_t>(got));
        }
        if (got <= 0) break;
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(split_raw_response(received).body.size(), kBig);
}

TEST_F(RegistryHttpServer, APausedReaderIsCutOnlyWhileAnotherAddressWaitsForItsSlotAndTheSteadyReaderStays) {
    constexpr std::size_t kBig = std::size_t{16} << 20;
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path == "/big" ? std::string(kBig, 'x') : "small\n");
        },
        {.max_connections = 2});
    // Nobody waits: a reader pausing while the server still holds most of its answer gets all of it.
    auto paused = connect_with_small_window(port_, 65536);
    ASSERT_TRUE(paused);
    ASSERT_TRUE(Zarn::Testing::send_bytes(paused.get(), "GET /big HTTP/1.1\r\n\r\n"));
    char chunk[1024];
    const ssize_t began = ::recv(paused.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(began, 0);
    std::this_thread::sleep_for(1500ms);
    const std::string answer =
        std::string(chunk, static_cast<std::size_t>(began)) + Zarn::Testing::receive_until_close(paused.get());
    EXPECT_EQ(split_raw_response(answer).body.size(), kBig);
    // Closed as a client does once it has its answer, so that its slot is not held by the drain
    // after an answer whose end the kernel only now hands over.
    paused = {};

    // The address holds both slots, one reader paused and one reading steadily; another address
    // waits: the paused reader is cut, the other address served, the steady reader served in full.
    auto cut = connect_with_small_window(port_, 65536);
    auto steady = connect_with_small_window(port_, 65536);
    ASSERT_TRUE(cut && steady);
    ASSERT_TRUE(Zarn::Testing::send_bytes(cut.get(), "GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(Zarn::Testing::send_bytes(steady.get(), "GET /big HTTP/1.1\r\n\r\n"));
    const ssize_t first = ::recv(cut.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(first, 0);
    std::string steady_answer;
    std::thread reading([&] {
        std::vector<char> piece(65536);
        ssize_t got = 0;
        while ((got = ::recv(steady.get(), piece.data(), piece.size(), 0)) > 0) {
            steady_answer.append(piece.data(), static_cast<std::size_t>(got));
            std::this_thread::sleep_for(20ms);
        }
    });
    auto other = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(other && Zarn::Testing::send_bytes(other.get(), "GET /small HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer_body(other.get()), "small\n");
    const std::string rest = Zarn::Testing::receive_until_close(cut.get());
    EXPECT_LT(static_cast<std::size_t>(first) + rest.size(), kBig);
    reading.join();
    EXPECT_EQ(split_raw_response(steady_answer).body.size(), kBig);
}

TEST_F(RegistryHttpServer, BetweenEqualHoldersAReaderThatTakesNothingGivesWayWithinTheGraceNotTheTenure) {
    constexpr std::size_t kBig = std::size_t{16} << 20;
    serve(
        [](const HttpRequest& request) {
            return HttpResponse::json(200, request.path == "/big" ? std::string(kBig, 'x') : "small\n");
        },
        {.max_connections = 2});
    // Two addresses hold a slot each, seated alike, their readers taking nothing after the first bytes.
    std::vector<Zarn::System::OwnedFd> readers;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        readers.push_back(connect_prepared(port_, [source](int fd) {
            const int small = 65536;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        }));
        ASSERT_TRUE(readers.back());
    }
    std::vector<std::size_t> taken;
    for (const auto& reader : readers) {
        ASSERT_TRUE(Zarn::Testing::send_bytes(reader.get(), "GET /big HTTP/1.1\r\n\r\n"));
        char chunk[1024];
        const ssize_t got = ::recv(reader.get(), chunk, sizeof chunk, 0);
        ASSERT_GT(got, 0);
        taken.push_back(static_cast<std::size_t>(got));
    }
    // A third address holding none waits: one reader is cut once it has taken nothing for the grace,
    // long before either has held its slot for the tenure (ten graces, 10 s).
    const auto asked = std::chrono::steady_clock::now();
    auto other = connect_from("127.0.0.4", port_);
    ASSERT_TRUE(other && Zarn::Testing::send_bytes(other.get(), "GET /small HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer_body(other.get()), "small\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << "the tenure is 10 s";
    // The reader cut ends short; the other, reading again, gets its whole answer.
    std::size_t cut = 0;
    for (std::size_t index = 0; index < readers.size(); ++index)
        if (taken[index] + Zarn::Testing::receive_until_close(readers[index].get()).size() < kBig) ++cut;
    EXPECT_EQ(cut, 1U) << "one gives way, the other keeps its slot";
}

TEST_F(RegistryHttpServer, EarlyAnswerIsReadableWhileTheClientIsStillSending) {
    serve([](const HttpRequest&) { return HttpResponse{}; });
    auto fd = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(fd);
    // What `curl -T -` sends: a chunked body the server refuses after the head.
    std::thread sender([socket = fd.get()] {
        if (!Zarn::Testing::send_bytes(socket, "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
        for (int piece = 0; piece < 256; ++piece) {
            if (!Zarn::Testing::send_bytes(socket, chunk)) return;
        }
    });
    auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(status_line(response.head), "HTTP/1.1 501 Not Implemented");
    EXPECT_TRUE(
        is_json_error(response.body, "not_implemented", "Transfer-Encoding is not supported; send Content-Length"));
}

TEST_F(RegistryHttpServer, ASmallBodyIsReadWithinItsLimitWithoutStorageAndALongerOneRefusedFromItsHead) {
    RequestRecorder recorder;
    // No storage at all is left for bodies: only a small one can be read.
    HttpServerOptions options{.max_body_bytes = 1000, .body_storage_bytes = 1};
    options.head_check = [](const HttpRequest&) { return HeadVerdict{.answer = {}, .small_body_limit = 100}; };
    serve(recorder.handler(), std::move(options));
    auto small = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(small &&
                Zarn::Testing::send_bytes(
                    small.get(), "POST /login HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 80\r\n\r\n"));
    ASSERT_TRUE(invited_to_send(small.get(), 10000));
    ASSERT_TRUE(Zarn::Testing::send_bytes(small.get(), std::string(80, 's')));
    EXPECT_EQ(status_line(Zarn::Testing::receive_until_close(small.get())), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder.last().body, std::string(80, 's'));

    auto longer = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(longer &&
                Zarn::Testing::send_bytes(
                    longer.get(), "POST /login HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n"));
    const auto refused = split_raw_response(Zarn::Testing::receive_until_close(longer.get()));
    EXPECT_EQ(status_line(refused.head), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(refused.body,
              R"({"error":{"code":"payload_too_large","message":"request body exceeds configured limit of 100 bytes"}})"
              "\n");
}

TEST_F(RegistryHttpServer, ABodyIsGrantedAtMostWhatItsRouteTakes) {
    RequestRecorder recorder;
    HttpServerOptions options{.max_body_bytes = 100000};
    options.head_check = [](const HttpRequest& head) {
        return HeadVerdict{.answer = {}, .small_body_limit = 0, .body_limit = head.path == "/json" ? 100U : 0U};
    };
    serve(recorder.handler(), std::move(options));
    const auto answer_to = [&](std::string_view path, std::size_t length) {
        const std::string request =
            fmt::format("PUT {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", path, length, std::string(length, 'b'));
        return split_raw_response(exchange_raw(port_, request));
    };
    EXPECT_EQ(status_line(answer_to("/json", 100).head), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(answer_to("/upload", 50000).head), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder.last().body.size(), 50000U);
    // A refusal names the bound that applied: the route's, or the server's for every route.
    const struct {
        std::string_view path;
        std::size_t length;
        std::string_view limit;
    } refusals[] = {{"/json", 101, "100"}, {"/upload", 100001, "100000"}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.path);
        const auto refused = answer_to(refusal.path, refusal.length);
        EXPECT_EQ(status_line(refused.head), "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(refused.body, fmt::format(R"({{"error":{{"code":"payload_too_large","message":"request body exceeds )"
                                            R"(configured limit of {} bytes"}}}})"
                                            "\n",
                                            refusal.limit));
    }
}

TEST_F(RegistryHttpServer, ARequestHandedOnWithoutItsBodyIsAnsweredWithoutReadingIt) {
    RequestRecorder recorder;
    // No storage is left for bodies: one that asked for any would never be answered.
    HttpServerOptions options{.max_body_bytes = 1048576, .body_storage_bytes = 1};
    options.head_check = [](const HttpRequest&) { return HeadVerdict{.answer = {}, .without_body = true}; };
    serve(recorder.handler(), std::move(options));
    // Asking leave to send it, its client gets the answer instead.
    auto asking = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(asking &&
                Zarn::Testing::send_bytes(
                    asking.get(), "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n"));
    EXPECT_EQ(status_line(Zarn::Testing::receive_until_close(asking.get())), "HTTP/1.1 200 OK");
    EXPECT_TRUE(recorder.last().without_body);
    EXPECT_EQ(recorder.last().body, "");
    // Sent at once, the body is drained as the answer leaves, which arrives whole.
    auto sending = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(sending && Zarn::Testing::send_bytes(sending.get(), "PUT /b HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" +
                                                                        std::string(65536, 'b')));
    const auto answered = split_raw_response(Zarn::Testing::receive_until_close(sending.get()));
    EXPECT_EQ(status_line(answered.head), "HTTP/1.1 200 OK");
    EXPECT_EQ(answered.body, "{}\n");
    EXPECT_EQ(recorder.last().path, "/b");
    EXPECT_EQ(recorder.last().body, "");
}

TEST_F(RegistryHttpServer, CostlyRequestsRunOnWorkersBesideCheapOnesAndPastTheirQueueAreAnsweredBusy) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> costly_running{0};
    HttpServerOptions options{.costly_workers = 1, .costly_waiting = 1};
    options.head_check = [](const HttpRequest& request) {
        return HeadVerdict{.answer = {}, .small_body_limit = 0, .costly = request.path == "/costly"};
    };
    serve(
        [&](const HttpRequest& request) {
            if (request.path == "/costly") {
                ++costly_running;
                released.wait();
            }
            return HttpResponse::json(200, request.path + "\n");
        },
        std::move(options));
    // One costly request runs, one waits for the worker, the third is refused at once.
    auto running = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(running && Zarn::Testing::send_bytes(running.get(), "GET /costly HTTP/1.1\r\n\r\n"));
    for (int turn = 0; turn < 500 && costly_running == 0; ++turn) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(costly_running, 1);
    auto queued = connect_from("127.0.0.2", port_);
    ASSERT_TRUE(queued && Zarn::Testing::send_bytes(queued.get(), "GET /costly HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
    auto refused = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(refused && Zarn::Testing::send_bytes(refused.get(), "GET /costly HTTP/1.1\r\n\r\n"));
    expect_busy(refused.get(), "a costly request past the queue");
    // Cheap requests are answered meanwhile by the handler thread.
    EXPECT_EQ(split_raw_response(exchange_raw(port_, "GET /cheap HTTP/1.1\r\n\r\n")).body, "/cheap\n");
    release.set_value();
    EXPECT_EQ(answer_body(running.get()), "/costly\n");
    EXPECT_EQ(answer_body(queued.get()), "/costly\n");
}

TEST_F(RegistryHttpServer, PastTheHeadBytesTheAddressHoldingMostQueuedGivesWayAndAnotherAddressesHeadsStay) {
    // One address's long heads wait for the handler behind a long request of another: together they
    // pass the bound on head bytes. Its own newest give way, answered busy; a third address's health
    // requests, answered from their heads, are never closed for them.
    HeldRequest held;
    HttpServerOptions options{.head_storage_bytes = 300000};
    options.head_check = [](const HttpRequest& request) {
        if (request.path != "/health") return HeadVerdict{};
        return HeadVerdict{.answer = HttpResponse::json(200, "/health\n")};
    };
    serve(held.handler(), std::move(options));
    auto publish = connect_from("127.0.0.3", port_);
    ASSERT_TRUE(publish && Zarn::Testing::send_bytes(publish.get(), "GET /held HTTP/1.1\r\n\r\n"));
    held.wait_entered();
    std::string query;
    for (char first = 'a'; first <= 'z'; ++first)
        for (char second = 'a'; second <= 'z'; ++second)
            for (char third = 'a'; third <= 'b'; ++third) query += fmt::format("{}{}{}{}&", first, second, third, 'x');
    std::vector<Zarn::System::OwnedFd> long_heads;
    for (int index = 0; index < 12; ++index) {
        long_heads.push_back(connect_from("127.0.0.2", port_));
        ASSERT_TRUE(long_heads.back() &&
                    Zarn::Testing::send_bytes(long_heads.back().get(),
                                              fmt::format("GET /list{}?{} HTTP/1.1\r\n\r\n", index, query)));
        auto health = connect_from("127.0.0.9", port_);
        ASSERT_TRUE(health && Zarn::Testing::send_bytes(health.get(), "GET /health HTTP/1.1\r\n\r\n"));
        const auto answer = split_raw_response(Zarn::Testing::receive_until_close(health.get()));
        EXPECT_EQ(status_line(answer.head), "HTTP/1.1 200 OK") << "health beside " << index + 1 << " long heads";
    }
    held.release();
    EXPECT_EQ(answer_body(publish.get()), "/held\n");
    std::size_t busy = 0;
    for (std::size_t index = 0; index < long_heads.size(); ++index) {
        const auto answer = split_raw_response(Zarn::Testing::receive_until_close(long_heads[index].get()));
        const std::string status = status_line(answer.head);
        if (status == "HTTP/1.1 503 Service Unavailable") {
            ++busy;
            EXPECT_NE(answer.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer.head;
        } else {
            EXPECT_EQ(answer.body, fmt::format("/list{}\n", index)) << status;
        }
    }
    EXPECT_GT(busy, 0U) << "the long heads passed the bound";
    EXPECT_LT(busy, long_heads.size()) << "those within it stay";
}

TEST_F(RegistryHttpServer, AnAddressFloodingSilentConnectionsDoesNotHoldAnotherAddressesWayIn) {
    serve([](const HttpRequest& request) { return HttpResponse::json(200, request.path + "\n"); },
          {.max_connections = 8, .max_connections_per_peer = 4, .max_waiting_connections = 8, .waiting_grace_ms = 200});
    // Far more silent connections than slots and places, and more arriving while the other asks.
    std::vector<Zarn::System::OwnedFd> silent;
    auto flood = [&](int count) {
        for (int index = 0; index < count; ++index) {
            silent.push_back(Zarn::Testing::connect_loopback(port_));
            ASSERT_TRUE(silent.back());
        }
    };
    flood(60);
    for (int index = 0; index < 5; ++index) {
        flood(10);
        const Clock::time_point began = Clock::now();
        auto other = connect_from("127.0.0.2", port_);
        ASSERT_TRUE(other &&
                    Zarn::Testing::send_bytes(other.get(), fmt::format("GET /health{} HTTP/1.1\r\n\r\n", index)));
        EXPECT_EQ(answer_body(other.get()), fmt::format("/health{}\n", index));
        EXPECT_LT(Clock::now() - began, 3s) << index;
    }
}

// The registry's own head check on real connections: uploads whose credentials do not authenticate
// are answered before their bodies are invited, while an honest publish beside them is served.
class RegistryServedHeadCheck : public ZarnTest::RegistryFixture {
  protected:
    void SetUp() override {
        auto started = service->start_http();
        ASSERT_TRUE(started) << started.error().message;
    }
    void TearDown() override { service->stop_http(); }
};

TEST_F(RegistryServedHeadCheck, MadeUpCredentialsAreRefusedBeforeTheirBodiesAreInvited) {
    const std::uint16_t port = service->bound_port();
    const std::string publisher = mint("admin", {"read", "publish"});
    const std::pair<std::string, std::string_view> made_up[] = {
        {"Authorization: Bearer qel_tok_" + std::string(48, '5'), "invalid bearer token"},
        {"Cookie: qel_session=" + std::string(48, 'e'), "session expired or invalid"},
    };
    // Two of each from four addresses, each declaring the largest body: twice what body memory holds.
    std::vector<std::pair<Zarn::System::OwnedFd, std::string_view>> uploads;
    for (int address = 2; address <= 5; ++address) {
        for (const auto& [credential, message] : made_up) {
            for (int copy = 0; copy < 2; ++copy) {
                auto fd = connect_from(fmt::format("127.0.0.{}", address), port);
                ASSERT_TRUE(fd && Zarn::Testing::send_bytes(
                                      fd.get(), fmt::format("PUT /api/v1/packages/q/1.0.0 HTTP/1.1\r\nExpect: "
                                                            "100-continue\r\n{}\r\nContent-Length: 33554432\r\n\r\n",
                                                            credential)));
                uploads.emplace_back(std::move(fd), message);
            }
        }
    }
    auto published = send_loopback_http(port, "PUT", "/api/v1/packages/demo/1.0.0",
                                        {{"Authorization", "Bearer " + publisher}}, ZarnTest::small_tar("hello\n"));
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(published->status, 201) << published->body;
    for (const auto& [fd, message] : uploads) {
        // The answer comes first, no "100 Continue" before it: no memory was granted for the body.
        auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
        EXPECT_EQ(status_line(response.head), "HTTP/1.1 401 Unauthorized");
        EXPECT_TRUE(is_json_error(response.body, "unauthorized", message)) << response.body;
    }
}

TEST_F(RegistryServedHeadCheck, ARouteTheCallersScopesDoNotAllowIsRefusedBeforeItsBodyIsInvited) {
    const std::uint16_t port = service->bound_port();
    const std::string reader = mint("admin", {"read"});
    add_user("bob", Role::Reader);
    const std::string reader_role = mint("bob", {"read", "publish"});
    const std::string publisher = mint("admin", {"read", "publish"});
    const std::string cas_key(64, 'a');
    auto published = send_loopback_http(port, "PUT", "/api/v1/packages/demo/1.0.0",
                                        {{"Authorization", "Bearer " + publisher}}, ZarnTest::small_tar("hello\n"));
    ASSERT_TRUE(published && published->status == 201);
    const auto upload = [](std::string_view line, std::string_view token, std::string_view length) {
        return fmt::format(
            "{} HTTP/1.1\r\nAuthorization: Bearer {}\r\nExpect: 100-continue\r\nContent-Length: "
            "{}\r\n\r\n",
            line, token, length);
    };
    struct Case {
        std::string head;
        std::string_view status;
        std::string_view code;
        std::string_view message;
    };
    std::vector<Case> cases = {
        {upload("POST /api/v1/queue", reader, "33554432"), "HTTP/1.1 403 Forbidden", "forbidden",
         "publish scope required"},
        {upload("POST /api/v1/users", reader, "1000000"), "HTTP/1.1 403 Forbidden", "forbidden", "admin role required"},
        // Without a body, a made-up credential is refused from the head as well.
        {"GET /api/v1/auth/me HTTP/1.1\r\nAuthorization: Bearer qel_tok_" + std::string(48, '5') + "\r\n\r\n",
         "HTTP/1.1 401 Unauthorized", "unauthorized", "invalid bearer token"},
    };
    // The routes that record or order their refusal themselves are handed the request without its body.
    for (const std::string& token : {reader, reader_role}) {
        for (const auto& [line, length] : std::initializer_list<std::pair<std::string, std::string_view>>{
                 {"PUT /api/v1/packages/demo/1.0.1", "33554432"},
                 {"PUT /api/v1/packages/demo/1.0.0/binaries/x86", "33554432"},
                 {"PUT /api/v1/cas/blobs/" + cas_key, "33554432"},
                 {"PUT /api/v1/cas/actions/" + cas_key, "33554432"},
                 {"POST /api/v1/packages/demo/1.0.0/yank", "1000000"},
                 {"PATCH /api/v1/packages/demo", "1000000"}}) {
            cases.push_back(
                {upload(line, token, length), "HTTP/1.1 403 Forbidden", "forbidden", "publish scope required"});
        }
    }
    // In the route's own order: a package that does not exist is named first.
    cases.push_back({upload("POST /api/v1/packages/none/1.0.0/yank", reader, "1000000"), "HTTP/1.1 404 Not Found",
                     "not_found", "release not found"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        auto fd = connect_from("127.0.0.2", port);
        ASSERT_TRUE(fd && Zarn::Testing::send_bytes(fd.get(), c.head));
        // The answer comes first, no "100 Continue" before it: nothing was granted for the body.
        auto response = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
        EXPECT_EQ(status_line(response.head), c.status);
        EXPECT_TRUE(is_json_error(response.body, c.code, c.message)) << response.body;
    }
    // The refusals the routes record are in the audit log, as with a body: a release's and each CAS one's.
    std::lock_guard hold(service->mutex);
    std::size_t denied = 0;
    for (const AuditEntry& entry : service->audits) denied += entry.outcome == "denied" ? 1 : 0;
    EXPECT_EQ(denied, 6u);
}

TEST_F(RegistryServedHeadCheck, OneAccountHoldsAtMostTheSlotsOfOneAddressWhereverItsConnectionsComeFrom) {
    // A reader's token on heads whose bodies never come: 100 from one address, then 100 from 100
    // addresses. The account holds the 64 slots an address may; every other head is answered busy
    // at once, drained, never reset.
    const std::uint16_t port = service->bound_port();
    add_user("bob", Role::Reader);
    const std::string reader = mint("bob", {"read"});
    const std::string head =
        fmt::format("POST /api/v1/tokens HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: 1000\r\n\r\n", reader);
    std::vector<Zarn::System::OwnedFd> heads;
    for (int index = 0; index < 200; ++index) {
        heads.push_back(connect_from(index < 100 ? "127.0.0.2" : fmt::format("127.0.0.{}", index - 90), port));
        ASSERT_TRUE(heads.back() && Zarn::Testing::send_bytes(heads.back().get(), head)) << index;
    }
    // Every answer that is due comes at once; what stays unanswered holds its slot.
    std::vector<pollfd> watched;
    for (const auto& fd : heads) watched.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
    std::size_t answered = 0;
    // Well within the 10 s after which a head whose body does not come is answered otherwise.
    const Clock::time_point until = Clock::now() + 8s;
    while (answered < heads.size() - 64 && Clock::now() < until) {
        ASSERT_GE(::poll(watched.data(), watched.size(), 100), 0);
        for (pollfd& watch : watched) {
            if (watch.fd < 0 || (watch.revents & POLLIN) == 0) continue;
            ::shutdown(watch.fd, SHUT_WR);  // its body will not come: the drain ends
            expect_busy(watch.fd, "a head beyond its account's slots");
            watch.fd = -1;
            ++answered;
        }
    }
    EXPECT_EQ(answered, heads.size() - 64);
    EXPECT_EQ(::poll(watched.data(), watched.size(), 300), 0) << "the account's 64 stay, unanswered";
    // A request answered from its head holds its slot only while its answer is written: it gets
    // that answer, not busy, while the account holds all it may.
    auto refused = connect_from("127.0.0.2", port);
    ASSERT_TRUE(refused && Zarn::Testing::send_bytes(refused.get(), fmt::format("POST /api/v1/queue HTTP/1.1\r\n"
                                                                                "Authorization: Bearer {}\r\n"
                                                                                "Content-Length: 0\r\n\r\n",
                                                                                reader)));
    EXPECT_EQ(status_line(Zarn::Testing::receive_until_close(refused.get())), "HTTP/1.1 403 Forbidden");
    // Once their requests are answered, the account has room again.
    for (const pollfd& watch : watched) {
        if (watch.fd < 0) continue;
        ASSERT_TRUE(Zarn::Testing::send_bytes(watch.fd, "{}" + std::string(998, ' ')));
        EXPECT_NE(status_line(Zarn::Testing::receive_until_close(watch.fd)), "HTTP/1.1 503 Service Unavailable");
    }
    auto again = connect_from("127.0.0.250", port);
    ASSERT_TRUE(again && Zarn::Testing::send_bytes(again.get(), head + "{}" + std::string(998, ' ')));
    EXPECT_NE(status_line(Zarn::Testing::receive_until_close(again.get())), "HTTP/1.1 503 Service Unavailable");
}

}  // namespace
