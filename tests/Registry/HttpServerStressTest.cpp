// HttpServer under many clients at once, including ones that stop half-way, reset or are cut off by
// a stop: every complete request gets its own answer, and the handler never runs twice at a time.
// Bounded in count (and in time through the clients' receive time-outs); built to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Zarn/Build/Registry/HttpServer.hpp"
#include "support/LoopbackSocket.hpp"

namespace {

using namespace Zarn::Build::Registry;
using Zarn::Testing::split_raw_response;

constexpr int kClients = 8;
// With 24 requests in a row, each client goes through each of the four kinds in run_client six
// times.
constexpr int kRequestsEach = 24;

// Echoes path and body, and notes any call that overlaps another.
struct EchoHandler {
    // Counts the calls now in the handler. fetch_add returns the value before the addition, so
    // anything but 0 means that another call had not left yet. `overlapped` is never set back, so
    // one overlap is enough to fail a test.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};

    HttpHandler handler() {
        // The lambda keeps a pointer to this object, which therefore has to outlive the server's
        // use of it; the tests declare it before the server.
        return [this](const HttpRequest& request) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            HttpResponse response = HttpResponse::json(200, request.path + "|" + request.body);
            inside.fetch_sub(1);
            calls.fetch_add(1);
            return response;
        };
    }
};

std::string body_for(int client, int request) {
    // Lengths spread over 0 to 69999: client 0's request 0 has an empty body, client 1's request 1
    // has 112648 % 70000 = 42648 bytes. The letter differs per client, 'a' to 'h', so bytes that
    // reach the wrong client show up in the comparison.
    return std::string(static_cast<std::size_t>((client * 7919 + request * 104729) % 70000), 'a' + client);
}

// One client's mix: echoed uploads, HEAD requests, heads sent in pieces, and connections given up
// half-way (closed or reset). Returns the number of wrong answers.
int run_client(std::uint16_t port, int client) {
    int wrong = 0;
    for (int request = 0; request < kRequestsEach; ++request) {
        const std::string path = "/c" + std::to_string(client) + "/r" + std::to_string(request);
        const std::string body = body_for(client, request);
        const std::string head =
            "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // Adding the client's number shifts the cycle, so that neighbouring clients start with
        // different kinds of request.
        switch ((client + request) % 4) {
            case 0: {
                auto answer = split_raw_response(Zarn::Testing::exchange_raw(port, head + body));
                wrong += answer.body != path + "|" + body;
                break;
            }
            case 1: {
                auto answer =
                    split_raw_response(Zarn::Testing::exchange_raw(port, "HEAD " + path + " HTTP/1.1\r\n\r\n"));
                // The length is that of the body a GET would get, which is the path and "|": for
                // "/c0/r1" it is 6 + 1 = 7.
                const std::string length = "Content-Length: " + std::to_string(path.size() + 1);
                wrong += !answer.body.empty() || answer.head.find(length) == std::string::npos;
                break;
            }
            case 2: {
                auto fd = Zarn::Testing::connect_loopback(port);
                // A failed connect counts as one wrong answer and gives up the client's remaining
                // requests.
                if (!fd) return wrong + 1;
                // The cut falls inside the head, so the server has to join the pieces before it
                // can parse them.
                Zarn::Testing::send_bytes(fd.get(), head.substr(0, head.size() / 2));
                Zarn::Testing::send_bytes(fd.get(), head.substr(head.size() / 2) + body);
                auto answer = split_raw_response(Zarn::Testing::receive_until_close(fd.get()));
                wrong += answer.body != path + "|" + body;
                break;
            }
            default: {
                auto fd = Zarn::Testing::connect_loopback(port);
                if (!fd) return wrong + 1;
                // No answer is read here, so this kind adds nothing to the count; its effect would
                // show in the other requests.
                Zarn::Testing::send_bytes(fd.get(), head + body.substr(0, body.size() / 2));
                if (request % 2 == 0) {
                    // A linger time of 0 makes the close send a reset instead of a normal end. The
                    // request number's parity is fixed per client in this branch: client 1 comes
                    // here with 2, 6, 10 and always resets, client 0 with 3, 7, 11 and always
                    // closes normally.
                    linger reset{.l_onoff = 1, .l_linger = 0};
                    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                break;
            }
        }
    }
    return wrong;
}

TEST(RegistryHttpServerStress, ManyClientsGetTheirOwnAnswersFromOneHandlerAtATime) {
    EchoHandler echo;
    HttpServer server;
    // The body limit of 1 MiB is far above the longest body. Each of the eight clients has one
    // connection open at a time, so 16 slots leave room for abandoned ones the server has not
    // finished with.
    ASSERT_TRUE(server.start({.max_body_bytes = 1 << 20, .max_connections = 16}, echo.handler()));
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] { wrong += run_client(server.bound_port(), client); });
    }
    // The threads use the server and the counters by reference, so they are joined before the
    // results are read and the server is stopped.
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(echo.overlapped.load());
    server.stop();
}

TEST(RegistryHttpServerStress, StopWhileClientsAreBusyEndsCleanlyAndCanStartAgain) {
    EchoHandler echo;
    HttpServer server;
    ASSERT_TRUE(server.start({}, echo.handler()));
    const std::uint16_t port = server.bound_port();
    std::atomic<bool> stopped{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            // Once the server is gone a connect is refused; a bounded number of tries either way.
            for (int request = 0; request < 200 && !stopped; ++request) {
                Zarn::System::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // Bounds the wait for an answer that never comes, so that the joins below cannot
                // hang on it.
                timeval timeout{.tv_sec = 10, .tv_usec = 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
                // The outcome of sending and receiving is ignored, as the stop may cut a request
                // at any point.
                Zarn::Testing::send_bytes(
                    fd.get(), "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(client + 1) + "\r\n\r\n" +
                                  std::string(static_cast<std::size_t>(client + 1), 'b'));
                (void)Zarn::Testing::receive_until_close(fd.get());
            }
            // Lets the wait below end even if every client is done before 20 calls were handled.
            finished.fetch_add(1);
        });
    }
    while (echo.calls.load() < 20 && finished.load() < 4) std::this_thread::yield();
    // At least 20 of up to 800 requests have been handled by now, unless all clients ended early,
    // so the stop meets live traffic.
    server.stop();
    stopped = true;
    for (auto& thread : clients) thread.join();
    EXPECT_FALSE(echo.overlapped.load());

    ASSERT_TRUE(server.start({}, echo.handler()));
    // The port is asked for again, since the new start need not get the old one.
    auto answer = split_raw_response(Zarn::Testing::exchange_raw(server.bound_port(), "GET /again HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.body, "/again|");
}

}  // namespace
