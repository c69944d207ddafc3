// HttpServer: the epoll loop that reads and writes every connection, and the one handler thread.
//
// The I/O thread accepts connections (at most `max_connections` open, `max_connections_per_peer`
// of them from one address; past either, the connection that has waited longest for its head
// gives way), reads heads and bodies, and queues each complete request; the handler thread takes
// them one at a time in that order and hands each answer back through an eventfd, and the I/O
// thread writes it. Only the two queues and the stop flags are shared, under one mutex.
#include "Zarn/Build/Registry/HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Registry/HttpConnection.hpp"
#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {
namespace {

using Detail::ConnectionState;
using Detail::HttpClock;
using Detail::HttpConnection;

// Far enough to mean "no deadline" without overflowing the clock's range.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000;
// Bodies buffered at once by all connections together, in multiples of the largest one.
constexpr std::uint64_t kBodyBudgetFactor = 4;
// After a failed accept for want of descriptors or memory, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a stopping server keeps writing answers already made.
constexpr std::chrono::milliseconds kStopDrain{2000};
constexpr int kEventsPerWait = 64;
// Descriptors left to the rest of the process (data files, logs, the server's own) and the most
// connections kept at once, whatever the descriptor limit.
constexpr std::uint64_t kReservedDescriptors = 128;
constexpr std::uint64_t kDescriptorsPerConnection = 2;
constexpr std::uint32_t kMinConnectionSlots = 16;
constexpr std::uint32_t kMaxConnectionSlots = 4096;

// epoll data of the two non-connection descriptors; connections count up from kFirstConnection.
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kFirstConnection = 2;

std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongestDeadlineMs)));
}

HttpResponse internal_error(std::string_view message) {
    return HttpResponse::error_json(500, "internal_error",
                                    Util::is_valid_utf8(message) ? message : std::string_view("internal error"));
}

HttpResponse call_handler(const HttpHandler& handler, const HttpRequest& request) {
    try {
        return handler(request);  // an empty handler throws std::bad_function_call
    } catch (const std::exception& error) {
        Log::log(Log::Level::Error, "Registry", "HttpServer: handler for {} {} failed: {}", request.method,
                 request.path, error.what());
        return internal_error(error.what());
    } catch (...) {
        Log::log(Log::Level::Error, "Registry", "HttpServer: handler for {} {} failed", request.method, request.path);
        return internal_error("internal error");
    }
}

std::string peer_text(const sockaddr_in& peer) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

struct Job {
    std::uint64_t connection = 0;
    HttpRequest request;
};

struct Answer {
    std::uint64_t connection = 0;
    HttpResponse response;
};

// What the I/O thread and the handler thread share; every field under `mutex`.
struct Exchange {
    std::mutex mutex;
    std::condition_variable job_ready;
    std::deque<Job> jobs;
    std::vector<Answer> answers;
    bool stopping = false;
    bool handler_finished = false;
};

}  // namespace

struct HttpServer::Impl {
    int listen_fd = -1;
    std::uint16_t bound_port = 0;
    HttpServerOptions options;
    HttpHandler handler;
    System::OwnedFd wake_fd;
    Exchange exchange;
    std::thread io_thread;
    std::thread handler_thread;

    ~Impl() { shut_down(); }

    void wake() noexcept {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd.get(), &one, sizeof one);  // a full counter wakes the loop just as well
    }

    // The listening socket is closed only after the join, so its number cannot be reused while the
    // I/O thread still has it in its epoll set.
    void shut_down() noexcept {
        {
            std::lock_guard lock(exchange.mutex);
            exchange.stopping = true;
        }
        exchange.job_ready.notify_all();
        if (wake_fd) wake();
        if (handler_thread.joinable()) handler_thread.join();
        if (io_thread.joinable()) io_thread.join();
        if (listen_fd >= 0) {
            ::close(listen_fd);
            listen_fd = -1;
        }
        wake_fd = System::OwnedFd();
        bound_port = 0;
        std::lock_guard lock(exchange.mutex);
        exchange.jobs.clear();
        exchange.answers.clear();
        exchange.stopping = false;
        exchange.handler_finished = false;
    }

    Result::Result<void> start(HttpListener listener, HttpServerOptions new_options, HttpHandler new_handler);
    void handler_loop() noexcept;
};

namespace {

// The I/O thread's state: the connections, the epoll set and the share of body memory in use.
class IoLoop {
  public:
    IoLoop(const HttpServerOptions& options, int listen_fd, int wake_fd, Exchange& exchange, System::OwnedFd epoll_fd)
        : listen_fd_(listen_fd),
          wake_fd_(wake_fd),
          max_connections_(std::max<std::uint32_t>(options.max_connections, 1)),
          max_per_peer_(std::max<std::uint32_t>(options.max_connections_per_peer, 1)),
          exchange_(exchange),
          epoll_(std::move(epoll_fd)),
          limits_{.head = {.max_header_bytes = options.max_header_bytes, .max_body_bytes = options.max_body_bytes},
                  .request_deadline = bounded_ms(options.request_deadline_ms),
                  .send_stall = bounded_ms(options.send_stall_ms),
                  .send_grace = bounded_ms(options.send_grace_ms),
                  .min_send_bytes_per_second = options.min_send_bytes_per_second},
          body_budget_(options.max_body_bytes > UINT64_MAX / kBodyBudgetFactor
                           ? UINT64_MAX
                           : options.max_body_bytes * kBodyBudgetFactor) {}

    void run();

  private:
    struct Slot {
        HttpConnection connection;
        std::string peer;
        std::uint32_t registered = 0;   // events in the epoll set; 0 when not in it
        std::uint64_t body_budget = 0;  // body bytes granted and not yet returned
        bool waiting_for_budget = false;
    };

    // The open connections of one peer address, and those of them still before their request head
    // by connection id, which is accept order.
    struct Peer {
        std::uint32_t open = 0;
        std::set<std::uint64_t> awaiting_head;
    };

    void set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted);
    void accept_all(HttpClock::time_point now);
    bool make_room(const std::string& peer, HttpClock::time_point now);
    void evict(std::uint64_t id, HttpClock::time_point now);
    void track(std::uint64_t id, const Slot& slot);
    void head_received(std::uint64_t id, const Slot& slot);
    void forget(std::uint64_t id, const Slot& slot);
    void update_listening(HttpClock::time_point now);
    void on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now);
    void settle(std::uint64_t id, HttpClock::time_point now);
    void request_body_budget(std::uint64_t id, Slot& slot, HttpClock::time_point now);
    void grant(Slot& slot, HttpClock::time_point now);
    void grant_waiting(HttpClock::time_point now);
    void take_answers(HttpClock::time_point now);
    void begin_stop(HttpClock::time_point now);
    HttpClock::time_point expire_due(HttpClock::time_point now);

    int listen_fd_;
    int wake_fd_;
    std::uint32_t max_connections_;
    std::uint32_t max_per_peer_;
    Exchange& exchange_;
    System::OwnedFd epoll_;
    Detail::ConnectionLimits limits_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::unordered_map<std::string, Peer> peers_;
    std::set<std::uint64_t> awaiting_head_;  // of every peer, oldest first
    std::uint64_t next_id_ = kFirstConnection;
    std::uint32_t listen_registered_ = 0;
    HttpClock::time_point accept_paused_until_{};
    std::uint64_t body_budget_;
    std::uint64_t body_in_use_ = 0;
    std::deque<std::uint64_t> budget_queue_;
    bool stopping_ = false;
    bool handler_finished_ = false;
    HttpClock::time_point drain_deadline_ = HttpClock::time_point::max();
};

void IoLoop::set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted) {
    if (wanted == registered) return;
    epoll_event event{.events = wanted, .data = {.u64 = tag}};
    int op = registered == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_.get(), op, fd, &event) == 0) registered = wanted;
}

void IoLoop::update_listening(HttpClock::time_point now) {
    const bool room = slots_.size() < max_connections_ || !awaiting_head_.empty();
    const bool wanted = !stopping_ && room && now >= accept_paused_until_;
    set_interest(listen_fd_, kListenTag, listen_registered_, wanted ? std::uint32_t{EPOLLIN} : 0U);
}

void IoLoop::accept_all(HttpClock::time_point now) {
    while (!stopping_ && (slots_.size() < max_connections_ || !awaiting_head_.empty())) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        System::OwnedFd client(
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                accept_paused_until_ = now + kAcceptPause;
            }
            break;
        }
        std::string address = peer_text(peer);
        if (!make_room(address, now)) continue;  // closes `client`
        const std::uint64_t id = next_id_++;
        const auto placed =
            slots_.emplace(id, Slot{HttpConnection(std::move(client), address, limits_, now), std::move(address)});
        track(id, placed.first->second);
        settle(id, now);
    }
    update_listening(now);
}

// Frees a slot for a new connection from `peer` when its own share or the table is full, by
// dropping the connection that has waited longest for its head: the peer's own when the peer is
// at its limit. False when the peer is at its limit with every connection past its head.
bool IoLoop::make_room(const std::string& peer, HttpClock::time_point now) {
    if (auto found = peers_.find(peer); found != peers_.end() && found->second.open >= max_per_peer_) {
        if (found->second.awaiting_head.empty()) return false;
        evict(*found->second.awaiting_head.begin(), now);
    }
    if (slots_.size() >= max_connections_ && !awaiting_head_.empty()) evict(*awaiting_head_.begin(), now);
    return true;
}

void IoLoop::evict(std::uint64_t id, HttpClock::time_point now) {
    slots_.at(id).connection.close();
    settle(id, now);
}

void IoLoop::track(std::uint64_t id, const Slot& slot) {
    Peer& peer = peers_[slot.peer];
    ++peer.open;
    peer.awaiting_head.insert(id);
    awaiting_head_.insert(id);
}

void IoLoop::head_received(std::uint64_t id, const Slot& slot) {
    if (awaiting_head_.erase(id) == 0) return;
    if (auto peer = peers_.find(slot.peer); peer != peers_.end()) peer->second.awaiting_head.erase(id);
}

void IoLoop::forget(std::uint64_t id, const Slot& slot) {
    head_received(id, slot);
    auto peer = peers_.find(slot.peer);
    if (peer != peers_.end() && --peer->second.open == 0) peers_.erase(peer);
}

// Brings the epoll set, the handler queue and the body budget in line with the connection's state.
void IoLoop::settle(std::uint64_t id, HttpClock::time_point now) {
    auto found = slots_.find(id);
    if (found == slots_.end()) return;
    Slot& slot = found->second;
    HttpConnection& connection = slot.connection;
    request_body_budget(id, slot, now);
    if (connection.state() == ConnectionState::Ready) {
        Job job{id, connection.take_request()};
        {
            std::lock_guard lock(exchange_.mutex);
            exchange_.jobs.push_back(std::move(job));
        }
        exchange_.job_ready.notify_one();
    }

    const ConnectionState state = connection.state();
    // The body stays in memory until the handler is done with it, so its share comes back only then.
    const bool body_gone =
        state == ConnectionState::Writing || state == ConnectionState::Lingering || state == ConnectionState::Closed;
    const bool returned = body_gone && slot.body_budget > 0;
    if (returned) {
        body_in_use_ -= slot.body_budget;
        slot.body_budget = 0;
    }
    if (state == ConnectionState::Closed) {
        forget(id, slot);
        slots_.erase(found);  // closing the socket took it out of the epoll set
    } else {
        if (!connection.awaiting_head()) head_received(id, slot);
        set_interest(connection.fd(), id, slot.registered, connection.wanted_events());
    }
    update_listening(now);
    if (returned) grant_waiting(now);
}

// A connection whose head is complete reads its body only once the bytes it declared fit in the
// budget; the others wait in arrival order.
void IoLoop::request_body_budget(std::uint64_t id, Slot& slot, HttpClock::time_point now) {
    if (slot.connection.wanted_body_bytes() == 0 || slot.waiting_for_budget) return;
    if (budget_queue_.empty() && body_budget_ - body_in_use_ >= slot.connection.wanted_body_bytes()) {
        grant(slot, now);
        return;
    }
    slot.waiting_for_budget = true;
    budget_queue_.push_back(id);
}

void IoLoop::grant(Slot& slot, HttpClock::time_point now) {
    slot.body_budget = slot.connection.wanted_body_bytes();
    body_in_use_ += slot.body_budget;
    slot.connection.grant_body_bytes(now);
}

void IoLoop::grant_waiting(HttpClock::time_point now) {
    while (!budget_queue_.empty()) {
        const std::uint64_t id = budget_queue_.front();
        auto found = slots_.find(id);
        if (found == slots_.end()) {
            budget_queue_.pop_front();
            continue;
        }
        Slot& slot = found->second;
        const std::uint64_t wanted = slot.connection.wanted_body_bytes();
        if (wanted > 0 && body_budget_ - body_in_use_ < wanted) return;
        budget_queue_.pop_front();
        slot.waiting_for_budget = false;
        if (wanted == 0) continue;
        grant(slot, now);
        settle(id, now);
    }
}

void IoLoop::on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now) {
    auto found = slots_.find(tag);
    if (found == slots_.end()) return;
    HttpConnection& connection = found->second.connection;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.on_readable(now);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection.on_writable(now);
    settle(tag, now);
}

void IoLoop::take_answers(HttpClock::time_point now) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(exchange_.mutex);
        answers.swap(exchange_.answers);
        if (exchange_.stopping && !stopping_) stopping_ = true;
        handler_finished_ = exchange_.handler_finished;
    }
    for (Answer& answer : answers) {
        auto found = slots_.find(answer.connection);
        if (found == slots_.end()) continue;
        found->second.connection.respond(std::move(answer.response), now);
        settle(answer.connection, now);
    }
}

// Stops accepting and drops every connection that has no answer coming; the request being handled
// keeps its connection until its answer is written or the drain time runs out.
void IoLoop::begin_stop(HttpClock::time_point now) {
    update_listening(now);
    std::vector<std::uint64_t> dropped;
    for (auto& [id, slot] : slots_) {
        const ConnectionState state = slot.connection.state();
        const bool answer_coming =
            state == ConnectionState::Writing || (state == ConnectionState::Waiting && !handler_finished_);
        if (!answer_coming) dropped.push_back(id);
    }
    for (std::uint64_t id : dropped) {
        slots_.at(id).connection.close();
        settle(id, now);
    }
    if (handler_finished_ && drain_deadline_ == HttpClock::time_point::max()) drain_deadline_ = now + kStopDrain;
}

// Expires the connections whose deadline passed and returns the next deadline of any.
HttpClock::time_point IoLoop::expire_due(HttpClock::time_point now) {
    std::vector<std::uint64_t> due;
    HttpClock::time_point next = std::min(drain_deadline_, HttpClock::time_point::max());
    if (listen_registered_ == 0 && accept_paused_until_ > now) next = std::min(next, accept_paused_until_);
    for (auto& [id, slot] : slots_) {
        const HttpClock::time_point deadline = slot.connection.deadline();
        if (deadline <= now)
            due.push_back(id);
        else
            next = std::min(next, deadline);
    }
    for (std::uint64_t id : due) {
        auto found = slots_.find(id);
        if (found == slots_.end()) continue;
        found->second.connection.expire(now);
        settle(id, now);
        auto still = slots_.find(id);
        if (still != slots_.end()) next = std::min(next, still->second.connection.deadline());
    }
    if (accept_paused_until_ != HttpClock::time_point{} && now >= accept_paused_until_) update_listening(now);
    return next;
}

void IoLoop::run() {
    // sendfile cannot be told MSG_NOSIGNAL; a peer that went away must not kill the process, and
    // SIGPIPE from a write is delivered to the writing thread only.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::uint32_t wake_registered = 0;
    set_interest(wake_fd_, kWakeTag, wake_registered, EPOLLIN);
    update_listening(HttpClock::now());

    std::array<epoll_event, kEventsPerWait> events{};
    HttpClock::time_point next_deadline = HttpClock::time_point::max();
    for (;;) {
        int timeout_ms = -1;
        if (next_deadline != HttpClock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - HttpClock::now());
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
        }
        const int ready = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, timeout_ms);
        const HttpClock::time_point now = HttpClock::now();
        bool woken = false;
        for (int index = 0; index < ready; ++index) {
            const std::uint64_t tag = events[index].data.u64;
            if (tag == kListenTag)
                accept_all(now);
            else if (tag == kWakeTag)
                woken = true;
            else
                on_event(tag, events[index].events, now);
        }
        if (woken) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
            take_answers(now);
        }
        if (stopping_) {
            begin_stop(now);
            if (handler_finished_ && (slots_.empty() || now >= drain_deadline_)) break;
        }
        next_deadline = expire_due(now);
    }
    for (auto& [id, slot] : slots_) slot.connection.close();
    slots_.clear();
    peers_.clear();
    awaiting_head_.clear();
}

}  // namespace

Result::Result<void> HttpServer::Impl::start(HttpListener listener, HttpServerOptions new_options,
                                             HttpHandler new_handler) {
    shut_down();
    options = std::move(new_options);
    handler = std::move(new_handler);

    System::OwnedFd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_fd) return Result::failure(System::errno_error("HttpServer: epoll_create1() failed", errno));
    System::OwnedFd event_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event_fd) return Result::failure(System::errno_error("HttpServer: eventfd() failed", errno));
    bound_port = listener.port;
    listen_fd = listener.socket.release();
    wake_fd = std::move(event_fd);
    try {
        handler_thread = std::thread([this] { handler_loop(); });
        io_thread = std::thread([this, epoll = std::move(epoll_fd)]() mutable {
            try {
                IoLoop(options, listen_fd, wake_fd.get(), exchange, std::move(epoll)).run();
            } catch (...) {
                // Only memory exhaustion gets here; the server stops serving and stop() still joins.
            }
        });
    } catch (const std::system_error& error) {
        shut_down();
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::Internal, "HttpServer: starting the server threads failed", error.code().value()));
    }
    return {};
}

void HttpServer::Impl::handler_loop() noexcept {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(exchange.mutex);
            exchange.job_ready.wait(lock, [this] { return exchange.stopping || !exchange.jobs.empty(); });
            if (exchange.stopping) break;
            job = std::move(exchange.jobs.front());
            exchange.jobs.pop_front();
        }
        try {
            Answer answer{job.connection, call_handler(handler, job.request)};
            job.request = {};  // the body goes now, not when the next request arrives
            std::lock_guard lock(exchange.mutex);
            exchange.answers.push_back(std::move(answer));
        } catch (...) {
            // Memory ran out building or queueing the answer; that connection is closed at stop.
        }
        wake();
    }
    {
        std::lock_guard lock(exchange.mutex);
        exchange.handler_finished = true;
    }
    wake();
}

std::uint32_t connection_slots_for(std::uint64_t open_file_limit) noexcept {
    const std::uint64_t usable = open_file_limit > kReservedDescriptors ? open_file_limit - kReservedDescriptors : 0;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(usable / kDescriptorsPerConnection, kMinConnectionSlots, kMaxConnectionSlots));
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

Result::Result<void> HttpServer::start(HttpServerOptions options, HttpHandler handler) {
    stop();  // a running server's own address must be free for the new listener
    HttpListener listener = ZARN_TRY(bind_http_listener(options.bind_address, options.port));
    return start(std::move(listener), std::move(options), std::move(handler));
}

Result::Result<void> HttpServer::start(HttpListener listener, HttpServerOptions options, HttpHandler handler) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->start(std::move(listener), std::move(options), std::move(handler));
}

void HttpServer::stop() noexcept {
    if (impl_) impl_->shut_down();
}

std::uint16_t HttpServer::bound_port() const noexcept { return impl_ ? impl_->bound_port : 0; }

}  // namespace Zarn::Build::Registry
