// FakeServer: a loopback HTTP peer that records each request and answers with canned bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Zarn/Result/Result.hpp"
#include "support/LoopbackSocket.hpp"

namespace ZarnTest {

class FakeServer {
  public:
    // What the server does with one connection.
    struct Reply {
        std::string bytes;   // written after the request was read, then the connection is closed
        bool stall = false;  // read the request, then hold the connection open until the server stops
        bool reset = false;  // reset the connection at once, without reading anything
        // read the request 64 KiB every 0.5 s, until the client goes or the server stops
        bool trickle = false;
    };

    FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer();

    // Queues the answer of the next connection; without one queued a connection gets a 500.
    void reply(std::string bytes);
    void reply_status(int status, std::string_view body);
    void stall();
    void reset();
    void trickle();

    [[nodiscard]] std::uint16_t port() const { return listener_.port; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Stops serving and returns every request received, head and body, in order. Connections that
    // were made but never accepted count too (with an empty text), so "nothing was sent" is exact.
    std::vector<std::string> stop_and_take_requests();

  private:
    void serve();

    Zarn::Testing::LoopbackListener listener_;
    std::mutex mutex_;
    std::deque<Reply> replies_;
    std::vector<std::string> requests_;
    std::vector<Zarn::System::OwnedFd> held_;  // stalled connections, touched by the serving thread until it ends
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The body of a recorded request: everything after its head.
[[nodiscard]] inline std::string request_body(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// A test with one fake registry peer.
class FakeServerTest : public ::testing::Test {
  protected:
    // The error of `call(url)` against one canned reply; a success fails the test.
    template <typename Call>
    Zarn::Result::Error error_of(const Call& call, int status, std::string_view body) {
        server.reply_status(status, body);
        auto result = call(server.url());
        EXPECT_FALSE(result.has_value()) << status;
        return result ? Zarn::Result::Error{} : result.error();
    }

    FakeServer server;
};

}  // namespace ZarnTest
