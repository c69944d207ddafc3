// FakeServer: a loopback HTTP peer that records each request and answers with canned bytes.
#include "BuildRegistryClient/FakeServer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ZarnTest {
namespace {

// The request's head and, by its Content-Length, its body; what arrived when the peer stops early.
std::string read_request(int fd) {
    std::string received;
    char chunk[16384];
    for (;;) {
        const std::size_t head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t field = received.find("Content-Length: ");
            // Only the field's digits are copied: the buffer may already hold megabytes of body.
            if (field != std::string::npos && field < head_end) length = std::stoul(received.substr(field + 16, 20));
            if (received.size() >= head_end + 4 + length) return received;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(got));
    }
}

// What a slow peer reads: 64 KiB every 0.5 s, until the client closes or `stop` is set.
std::string read_slowly(int fd, const std::atomic<bool>& stop) {
    std::string received;
    char chunk[65536];
    while (!stop) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return received;
}

}  // namespace

FakeServer::FakeServer() : listener_(Zarn::Testing::listen_loopback()), thread_([this] { serve(); }) {}

FakeServer::~FakeServer() { (void)stop_and_take_requests(); }

void FakeServer::reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    replies_.push_back({std::move(bytes), false});
}

void FakeServer::reply_status(int status, std::string_view body) {
    reply(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body));
}

void FakeServer::stall() {
    std::lock_guard lock(mutex_);
    replies_.push_back({"", true});
}

void FakeServer::reset() {
    std::lock_guard lock(mutex_);
    replies_.push_back({"", false, true});
}

void FakeServer::trickle() {
    std::lock_guard lock(mutex_);
    replies_.push_back({.bytes = "", .trickle = true});
}

std::vector<std::string> FakeServer::stop_and_take_requests() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Connections the kernel completed but nobody accepted.
    pollfd pending{listener_.fd.get(), POLLIN, 0};
    while (listener_.fd && ::poll(&pending, 1, 0) > 0) {
        const int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        requests_.emplace_back();
        ::close(fd);
    }
    held_.clear();
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd waiting{listener_.fd.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Reply next{"HTTP/1.1 500 X\r\n\r\nno reply queued", false};
        {
            std::lock_guard lock(mutex_);
            if (!replies_.empty()) {
                next = std::move(replies_.front());
                replies_.pop_front();
            }
        }
        Zarn::System::OwnedFd connection(fd);
        if (next.reset) {
            const linger abort_on_close{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            continue;
        }
        std::string request = next.trickle ? read_slowly(fd, stop_) : read_request(fd);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        if (next.stall) {
            held_.push_back(std::move(connection));  // closed when the server stops
        } else {
            (void)Zarn::Testing::send_bytes(fd, next.bytes);  // a client that left early is no failure here
        }
    }
}

}  // namespace ZarnTest
