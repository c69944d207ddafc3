// send_loopback_http against the server and against a scripted peer that answers with fixed bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "support/JsonErrorBody.hpp"
#include "support/LoopbackSocket.hpp"

namespace {

using namespace Zarn::Build::Registry;
using Zarn::Testing::LoopbackListener;

TEST(RegistryHttpLoopbackClient, TalksToTheServer) {
    // `seen` is written on the server's handler thread and read on this one, so both sides take
    // the mutex. Both are declared before the server, so they are destroyed after it.
    std::mutex mutex;
    HttpRequest seen;
    HttpServer server;
    auto started = server.start({}, [&](const HttpRequest& request) {
        std::lock_guard lock(mutex);
        seen = request;
        return HttpResponse::error_json(404, "not_found", "asset not found");
    });
    ASSERT_TRUE(started) << started.error().message;
    const std::uint16_t port = server.bound_port();

    auto response = send_loopback_http(port, "GET", "/missing", {}, "");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 404);
    // The whole map is compared, so one header more or less on the wire fails here. Names are in
    // lower case because the client folds them: the error body's "Content-Type" arrives as
    // "content-type". The 59 counts the JSON body with its closing newline.
    EXPECT_EQ(response->headers,
              (HttpFieldMap{{"connection", "close"},
                            {"content-length", "59"},
                            {"content-security-policy",
                             "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'"},
                            {"content-type", "application/json; charset=utf-8"},
                            {"referrer-policy", "no-referrer"},
                            {"x-content-type-options", "nosniff"},
                            {"x-frame-options", "DENY"}}));
    EXPECT_TRUE(response->set_cookies.empty());
    EXPECT_TRUE(Zarn::Testing::is_json_error(response->body, "not_found", "asset not found"));
    {
        // The block gives the mutex back before the next request. Held any longer, it would block
        // the handler while this thread waits for the handler's answer.
        std::lock_guard lock(mutex);
        // The call passed no headers, so these three come from the client itself. It states a
        // length of 0 even for an empty body.
        EXPECT_EQ(seen.headers, (HttpFieldMap{{"connection", "close"},
                                              {"content-length", "0"},
                                              {"host", "127.0.0.1:" + std::to_string(port)}}));
    }

    auto posted = send_loopback_http(port, "POST", "/p?a=1", {{"X-Token", "t"}}, "body");
    ASSERT_TRUE(posted) << posted.error().message;
    // Held to the end of the test, which is fine only because no further request follows.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.query, (HttpFieldMap{{"a", "1"}}));
    EXPECT_EQ(seen.header("x-token"), "t");
    EXPECT_EQ(seen.body, "body");
}

// Accepts one connection, reads the request head, answers with `response` and closes.
std::future<std::string> answer_once(LoopbackListener& listener, std::string response) {
    // Only the descriptor's number is captured, so the listener must stay open until the future is
    // done. The callers declare the listener first and wait for the peer within its scope.
    return std::async(std::launch::async, [fd = listener.fd.get(), response = std::move(response)] {
        Zarn::System::OwnedFd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char chunk[4096];
        // The blank line may be split between two reads, so the search covers all that has arrived
        // and not just the last chunk. An end or an error stops the reading, and the scripted
        // answer is sent all the same.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
            if (got <= 0) break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        Zarn::Testing::send_bytes(client.get(), response);
        return request;
    });
}

TEST(RegistryHttpLoopbackClient, ParsesWhatThePeerSends) {
    struct Case {
        std::string response;
        std::uint16_t status;
        HttpFieldMap headers;
        std::vector<std::string> set_cookies;
        std::string body;
    };
    // Cookies are collected in order, trimmed and kept out of the map, while for other repeated
    // names the last value wins. Content-Length does not cut the body: all of "abcdef" is kept
    // although 2 was declared. The status is taken from the three characters after the first
    // space, so "2045" gives 204 and " 42" gives 42. A first line without a space gives status 0
    // and no headers, but the body is still found.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nX-A: 1\r\nset-cookie:  b=2 \r\nx-a: 2\r\n\r\n",
         200,
         {{"x-a", "2"}},
         {"a=1; Path=/", "b=2"},
         ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, {{"content-length", "2"}}, {}, "abcdef"},
        {"HTTP/1.1 2045 Odd\r\nno colon\r\n\r\n", 204, {}, {}, ""},
        {"HTTP/1.1  42\r\nA: b\r\n\r\nx", 42, {{"a", "b"}}, {}, "x"},
        {"NOSPACE\r\nA: b\r\n\r\nbody", 0, {}, {}, "body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        LoopbackListener listener = Zarn::Testing::listen_loopback();
        auto peer = answer_once(listener, c.response);
        auto response = send_loopback_http(listener.port, "GET", "/", {}, "");
        peer.wait();
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->headers, c.headers);
        EXPECT_EQ(response->set_cookies, c.set_cookies);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST(RegistryHttpLoopbackClient, MalformedResponsesAreErrorsNotExceptions) {
    // The first two end before a blank line closes the head. The others have a space but no usable
    // number after it: letters, nothing, and "-20", which would parse as a signed number. A line
    // with no space at all is not an error, as the test above shows.
    const std::string cases[] = {
        "", "HTTP/1.1 200 OK\r\nA: b\r\n", "HTTP/1.1 abc\r\n\r\n", "HTTP/1.1 \r\n\r\n", "HTTP/1.1 -20 Negative\r\n\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        LoopbackListener listener = Zarn::Testing::listen_loopback();
        auto peer = answer_once(listener, bytes);
        auto response = send_loopback_http(listener.port, "GET", "/", {}, "");
        peer.wait();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(response.error().code, 11);
        EXPECT_EQ(response.error().message, "malformed HTTP response");
    }
}

TEST(RegistryHttpLoopbackClient, ReceiveTimeOutEndsTheCall) {
    // The listener has to stay in scope during the call, since closing it would end the pending
    // connection and give another error than the time-out. A socket time-out is reported by recv()
    // as EAGAIN, which is errno 11 on Linux.
    LoopbackListener listener = Zarn::Testing::listen_loopback();
    // The peer is accepted by the kernel's backlog and never answers.
    auto response = send_loopback_http(listener.port, "GET", "/", {}, "", 200);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "send_loopback_http: recv() failed (errno=11: Resource temporarily unavailable)");
}

TEST(RegistryHttpLoopbackClient, SendTimeOutEndsTheCall) {
    LoopbackListener listener = Zarn::Testing::listen_loopback();
    // Nobody reads, so a body far beyond the loopback buffers cannot be sent in time.
    const std::string body(64 << 20, 'b');
    auto response = send_loopback_http(listener.port, "PUT", "/", {}, body, 200);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "send_loopback_http: send() failed (errno=11: Resource temporarily unavailable)");
}

TEST(RegistryHttpLoopbackClient, RefusedConnectionIsReported) {
    std::uint16_t port = 0;
    {
        // The kernel picks a free port, and the listener is closed at the end of this block, so
        // the connect below meets a port on which nobody listens.
        LoopbackListener listener = Zarn::Testing::listen_loopback();
        port = listener.port;
    }
    auto response = send_loopback_http(port, "GET", "/", {}, "");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "send_loopback_http: connect() failed (errno=111: Connection refused)");
}

}  // namespace
