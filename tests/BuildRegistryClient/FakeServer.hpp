// FakeServer: a loopback HTTP peer that records each request and answers with canned bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.hpp"

namespace ZarnTest {

class FakeServer {
  public:
    // What the server does with one connection.
    struct Reply {
        std::string bytes;   // written after the request was read, then the connection is closed
        bool stall = false;  // read the request, then hold the connection open until the server stops
        bool reset = false;  // reset the connection at once, without reading anything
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

}  // namespace ZarnTest
