// HttpServer: the epoll loop that reads and writes every connection, and the handler threads.
//
// The I/O thread accepts connections, reads heads and bodies, writes answers, and carries out what
// Admission decides: who gets a slot, a waiting place or body storage, and who gives one up for an
// address that waits. Complete requests queue for one handler thread, address by address in turn;
// those the head check calls costly go to a few worker threads instead, within a bounded queue.
// Answers come back through an eventfd. Only the queues and the stop flags are shared, under one
// mutex.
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
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Registry/Admission.hpp"
#include "Registry/BodySpool.hpp"
#include "Registry/DiskRoom.hpp"
#include "Registry/HandlerQueue.hpp"
#include "Registry/HttpConnection.hpp"
#include "Zarn/Build/Http/HttpSocket.hpp"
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
using Detail::Verdict;

// Far enough to mean "no deadline" without overflowing the clock's range.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000;
// Body storage, unless set, in multiples of the largest body: it is disk, not memory.
constexpr std::uint64_t kBodyStorageFactor = 64;
// How far an occupant must move to be seen moving: it orders one address's own occupants only.
constexpr std::uint64_t kProgressBytes = 4096;
// Room is granted a body in steps of a 64th of the budget (64 bodies can each take one at once), at
// most 1 MiB: what a body holds beyond what it sent.
constexpr std::uint64_t kStepsPerBudget = 64;
constexpr std::uint64_t kLargestBodyStep = std::uint64_t{1} << 20;
// An address holding one slot more than a waiter gives one up only once seated this many graces.
constexpr int kTenureGraces = 10;
// After a failed accept for want of descriptors or memory, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a stopping server keeps writing answers already made.
constexpr std::chrono::milliseconds kStopDrain{2000};
constexpr int kEventsPerWait = 64;
// Body bytes read at once by the grants of one turn (a body's socket may hold its whole step):
// beyond it a granted body is read once the loop reports it readable, so that a turn granting
// hundreds of parked bodies stays as short as any other.
constexpr std::uint64_t kGrantReadsPerTurn = std::uint64_t{4} << 20;
// Accepts in one turn of the loop, so that a flood of connections cannot hold up the others.
constexpr int kAcceptsPerTurn = 256;
// Accepts when a stop begins: twice what the listener's backlog holds (4096), so that the backlog is
// emptied while connections still arrive, and a flood of them cannot hold the stop up.
constexpr int kAcceptsAtStop = 8192;
// Descriptors left to the rest of the process (data files, logs, the server's own) and the most
// connections kept at once, whatever the descriptor limit. A slot may hold its socket and a file it
// sends, and a place in the waiting room (one per slot) holds one more socket.
constexpr std::uint64_t kReservedDescriptors = 128;
constexpr std::uint64_t kDescriptorsPerConnection = 3;
constexpr std::uint32_t kMinConnectionSlots = 16;
constexpr std::uint32_t kMaxConnectionSlots = 32768;
// How often a writing connection looks at what its reader has acknowledged: often enough that a
// reader that keeps taking its answer is not taken for an idle one when someone waits, and a pause
// is noticed in time.
constexpr std::chrono::milliseconds kSendLook{2000};
constexpr int kLooksPerPause = 6;
constexpr int kLooksPerGiveWay = 2;
// Connections that gave their waiting place up and are drained after their answer, at once: each
// holds a descriptor for a moment, taken from the reserve.
constexpr std::size_t kMaxTurnedAway = 32;
// How much of a waiting connection's input is looked at for the end of its request head.
constexpr std::size_t kPeekBytes = 8192;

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

// A check that fails leaves the request to be read whole and answered by the handler.
HeadVerdict verdict_of(const HttpHeadCheck& check, const HttpRequest& head) {
    if (!check) return {};
    try {
        return check(head);
    } catch (...) {
        return {};
    }
}

// The account a costly request's work is for; its address where nothing names one, and "" (one
// account for all such, unproven) where the check fails or finds none.
CostlyClaim claim_of(const HttpCostlyAccount& account, const HttpRequest& request, std::string_view peer) {
    if (!account) return {.account = std::string(peer), .proven = false};
    try {
        return account(request);
    } catch (...) {
        return {};
    }
}

// Answers a waiting connection that gives its place up and closes it at once, without reading its
// request: what it sent so far is drained first, so that closing does not reset the connection
// before the answer is read.
void refuse_waiting(System::OwnedFd fd) {
    char scratch[Detail::kReceiveChunkBytes];
    for (int turn = 0; turn < 4 && ::recv(fd.get(), scratch, sizeof scratch, 0) > 0; ++turn) {}
    HttpResponse busy = Detail::server_busy_answer();
    const std::string message = Detail::finish_response_head(busy) + busy.body;
    (void)::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);  // a new socket has room for it
}

std::string peer_text(const sockaddr_in& peer) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

struct Job {
    std::uint64_t connection = 0;
    HttpRequest request;
    // A long body waits in its file, loaded into `request` by the handler thread just before its turn,
    // or handed on as the file when `body_as_file`.
    std::optional<Detail::SpooledBody> spooled_body;
    bool body_as_file = false;
    std::string account;  // of a costly request: the account its work is for
    bool proven = false;  // and whether its sender proved itself for that account
};

struct Answer {
    std::uint64_t connection = 0;
    HttpResponse response;
};

// What the I/O thread and the handler threads share; every field under `mutex`.
struct Exchange {
    std::mutex mutex;
    std::condition_variable job_ready;
    std::condition_variable costly_ready;
    Detail::HandlerQueue<Job> jobs;
    Detail::CostlyQueue<Job> costly;
    std::vector<Answer> answers;
    std::size_t threads_serving = 0;
    bool stopping = false;
    bool handler_finished = false;  // every handler thread has stopped taking requests
};

}  // namespace

struct HttpServer::Impl {
    int listen_fd = -1;
    std::uint16_t bound_port = 0;
    HttpServerOptions options;
    HttpHandler handler;
    std::optional<Detail::BodySpool> body_spool;  // used by the I/O thread only
    std::shared_ptr<Detail::DiskRoom> disk_room;  // of the spool's disk
    System::OwnedFd wake_fd;
    Exchange exchange;
    std::thread io_thread;
    std::vector<std::thread> handler_threads;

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
        exchange.costly_ready.notify_all();
        if (wake_fd) wake();
        for (std::thread& thread : handler_threads)
            if (thread.joinable()) thread.join();
        handler_threads.clear();
        if (io_thread.joinable()) io_thread.join();
        if (listen_fd >= 0) {
            ::close(listen_fd);
            listen_fd = -1;
        }
        wake_fd = System::OwnedFd();
        body_spool.reset();
        disk_room.reset();
        bound_port = 0;
        std::lock_guard lock(exchange.mutex);
        (void)exchange.jobs.clear();  // their connections are gone with the I/O thread
        (void)exchange.costly.clear();
        exchange.answers.clear();
        exchange.threads_serving = 0;
        exchange.stopping = false;
        exchange.handler_finished = false;
    }

    Result::Result<void> start(HttpListener listener, HttpServerOptions new_options, HttpHandler new_handler);
    // Takes requests from `queue` until the server stops.
    template <class Queue>
    void serve(Queue& queue, std::condition_variable& ready) noexcept;
    [[nodiscard]] HttpResponse handle(Job& job) const;
};

namespace {

Detail::AdmissionRules admission_rules(const HttpServerOptions& options) {
    const std::uint32_t slots = std::max<std::uint32_t>(options.max_connections, 1);
    const std::uint64_t storage = options.body_storage_bytes != 0 ? options.body_storage_bytes
                                  : options.max_body_bytes > UINT64_MAX / kBodyStorageFactor
                                      ? UINT64_MAX
                                      : options.max_body_bytes * kBodyStorageFactor;
    return {.slots = slots,
            .slots_per_address = std::max<std::uint32_t>(options.max_connections_per_peer, 1),
            .waiting_places = options.max_waiting_connections == 0 ? slots : options.max_waiting_connections,
            .waiting_grace = bounded_ms(options.waiting_grace_ms),
            .give_way = bounded_ms(options.give_way_ms),
            .tenure = bounded_ms(std::min(options.give_way_ms, kLongestDeadlineMs / kTenureGraces) * kTenureGraces),
            .head_grace = bounded_ms(options.head_grace_ms),
            .storage_bytes = storage,
            .head_bytes = options.head_storage_bytes,
            .memory_bytes = options.body_memory_bytes,
            .body_step = std::clamp<std::uint64_t>(storage / kStepsPerBudget, 1, kLargestBodyStep),
            // A unit of progress no larger than an eighth of the largest body, so that a body moving
            // at all is told from one that does not.
            .progress_bytes = std::clamp<std::uint64_t>(options.max_body_bytes / 8, 1, kProgressBytes)};
}

// Whether the bytes waiting in a socket hold a complete request head, looked at without taking them.
bool request_head_in(int fd) {
    std::array<char, kPeekBytes> seen{};
    const ssize_t got = ::recv(fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;
    return std::string_view(seen.data(), static_cast<std::size_t>(got)).find("\r\n\r\n") != std::string_view::npos;
}

// The I/O thread's state: the connections, those waiting for a slot, the epoll set and the
// admission policy whose decisions it carries out.
class IoLoop {
  public:
    IoLoop(const HttpServerOptions& options, int listen_fd, int wake_fd, Exchange& exchange, System::OwnedFd epoll_fd,
           Detail::BodySpool* body_spool, Detail::DiskRoom* disk_room)
        : listen_fd_(listen_fd),
          wake_fd_(wake_fd),
          exchange_(exchange),
          epoll_(std::move(epoll_fd)),
          limits_{
              .head = {.max_header_bytes = options.max_header_bytes, .max_body_bytes = options.max_body_bytes},
              .idle = std::max(bounded_ms(options.idle_timeout_ms), std::chrono::milliseconds(1)),
              .send_pause = bounded_ms(options.send_pause_ms),
              .send_look = std::clamp(std::min(bounded_ms(options.send_pause_ms) / kLooksPerPause,
                                               bounded_ms(options.give_way_ms) / kLooksPerGiveWay),
                                      std::chrono::milliseconds(1), std::chrono::milliseconds(kSendLook)),
              .send_buffer_bytes = static_cast<int>(std::min<std::uint32_t>(options.send_buffer_bytes, INT_MAX / 2)),
              .body_spool = body_spool},
          disk_room_(disk_room),
          head_check_(options.head_check),
          costly_account_(options.costly_account),
          admission_(admission_rules(options)) {}

    void run();

  private:
    struct Slot {
        HttpConnection connection;
        std::string peer;
        std::uint32_t registered = 0;  // events in the epoll set; 0 when not in it
        std::string unit;              // what it is shared as: its address, or once its head names one, its account
        HttpClock::time_point deadline = HttpClock::time_point::max();  // as filed in `deadlines_`
        bool head_seen = false;                                         // its complete head was looked at
        bool costly = false;                                            // its request goes to the costly workers
        bool body_as_file = false;     // a spooled body reaches the handler as its file
        bool answer_reported = false;  // Admission knows its answer is being written
    };

    // An accepted connection not yet read: its request, if sent, waits in its socket.
    struct Waiter {
        System::OwnedFd fd;
        std::string peer;
        std::uint32_t registered = 0;
        bool capped = false;  // its receive buffer is capped (cap_receive_buffer)
    };

    // A connection that gave its waiting place up, while its answer goes out and its input is drained.
    struct TurnedAway {
        HttpConnection connection;
        std::uint32_t registered = 0;
        HttpClock::time_point deadline = HttpClock::time_point::max();
    };

    void set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted);
    void file_deadline(std::uint64_t id, HttpClock::time_point& filed, HttpClock::time_point deadline);
    void accept_all(HttpClock::time_point now);
    void on_waiter(std::uint64_t id, std::uint32_t events);
    void update_listening(HttpClock::time_point now);
    HttpClock::time_point decide(HttpClock::time_point now);
    void carry_out(const Detail::Decision& decision, HttpClock::time_point now);
    void let_in(std::uint64_t id, HttpClock::time_point now);
    void take_back(std::uint64_t id, Slot& slot, HttpClock::time_point now);
    void turn_away(std::uint64_t id, HttpClock::time_point now);
    void drain_away(std::uint64_t id, System::OwnedFd fd, std::string peer, std::uint32_t registered,
                    HttpClock::time_point now);
    void stop_listening(HttpClock::time_point now);
    void settle_turned_away(std::uint64_t id);
    void on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now);
    void settle(std::uint64_t id, HttpClock::time_point now);
    void read_head(std::uint64_t id, Slot& slot, HttpClock::time_point now);
    [[nodiscard]] Detail::Decisions next_decisions(HttpClock::time_point now);
    void queue_request(std::uint64_t id, Slot& slot, HttpClock::time_point now);
    void take_answers(HttpClock::time_point now);
    void begin_stop(HttpClock::time_point now);
    void expire_due(HttpClock::time_point now);
    void cap_unread();

    int listen_fd_;
    int wake_fd_;
    Exchange& exchange_;
    System::OwnedFd epoll_;
    Detail::ConnectionLimits limits_;
    Detail::DiskRoom* disk_room_;  // null without a spool
    HttpHeadCheck head_check_;
    HttpCostlyAccount costly_account_;
    Detail::Admission admission_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::unordered_map<std::uint64_t, Waiter> waiters_;
    std::unordered_map<std::uint64_t, TurnedAway> turned_away_;
    // The next deadline of every slot and turned-away connection, so that no turn looks at them all.
    std::set<std::pair<HttpClock::time_point, std::uint64_t>> deadlines_;
    // Connections that began to wait this turn (for a slot, or their body for room: its first step or
    // its next): those still waiting at its end get their receive buffers capped. An honest upload
    // that is let in and granted at once keeps the kernel's autotuning, which a cap locks.
    std::vector<std::uint64_t> new_waiting_;
    std::uint64_t grant_reads_left_ = 0;  // of kGrantReadsPerTurn, in this turn's decisions
    std::uint64_t next_id_ = kFirstConnection;
    std::uint32_t listen_registered_ = 0;
    HttpClock::time_point accept_paused_until_{};
    bool stopping_ = false;
    bool listening_ = true;  // until a stop shuts the listening socket down
    bool handler_finished_ = false;
    HttpClock::time_point drain_deadline_ = HttpClock::time_point::max();
};

void IoLoop::set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted) {
    if (wanted == registered) return;
    epoll_event event{.events = wanted, .data = {.u64 = tag}};
    int op = registered == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_.get(), op, fd, &event) == 0) registered = wanted;
}

void IoLoop::file_deadline(std::uint64_t id, HttpClock::time_point& filed, HttpClock::time_point deadline) {
    if (filed == deadline) return;
    if (filed != HttpClock::time_point::max()) deadlines_.erase({filed, id});
    filed = deadline;
    if (deadline != HttpClock::time_point::max()) deadlines_.insert({deadline, id});
}

void IoLoop::update_listening(HttpClock::time_point now) {
    const bool wanted = !stopping_ && now >= accept_paused_until_ && admission_.accepting(now);
    set_interest(listen_fd_, kListenTag, listen_registered_, wanted ? std::uint32_t{EPOLLIN} : 0U);
}

// Every accepted connection waits for its slot unread; its socket is watched only for its request
// head coming in, which lets it keep its place longer.
void IoLoop::accept_all(HttpClock::time_point now) {
    for (int turn = 0; turn < kAcceptsPerTurn && !stopping_ && admission_.accepting(now); ++turn) {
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
        const std::uint64_t id = next_id_++;
        std::string address = peer_text(peer);
        Waiter& waiter = waiters_.emplace(id, Waiter{std::move(client), address}).first->second;
        set_interest(waiter.fd.get(), id, waiter.registered, EPOLLIN | EPOLLRDHUP | EPOLLET);
        admission_.arrive(id, address, now);
        new_waiting_.push_back(id);
    }
    // Those with room are let in at once, so that a connection is never both accepted and unserved
    // for a turn (a stopping server answers the waiting ones busy).
    (void)decide(now);
    update_listening(now);
}

void IoLoop::on_waiter(std::uint64_t id, std::uint32_t events) {
    auto found = waiters_.find(id);
    if (found == waiters_.end()) return;
    if (request_head_in(found->second.fd.get())) {
        admission_.request_seen(id);
        return;
    }
    // A client that went away before it sent anything needs no slot.
    char probe = 0;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
        ::recv(found->second.fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        waiters_.erase(found);
        admission_.leave(id);
    }
}

// Carries out what Admission decides until it has nothing more; when it next will.
HttpClock::time_point IoLoop::decide(HttpClock::time_point now) {
    grant_reads_left_ = kGrantReadsPerTurn;
    for (;;) {
        Detail::Decisions due = next_decisions(now);
        if (due.decisions.empty()) return due.wake;
        for (const Detail::Decision& decision : due.decisions) carry_out(decision, now);
    }
}

// Body storage is what the disk has room for: asked before every round in which a body waits for
// storage (a decision carried out may have let a new one in), since other writes take free space too,
// and granted under the room's lock, so that no tree being unpacked claims the same bytes meanwhile.
Detail::Decisions IoLoop::next_decisions(HttpClock::time_point now) {
    if (disk_room_ == nullptr) return admission_.next(now);
    Detail::Decisions due;
    disk_room_->grant(admission_.storage_asked(), [&](std::optional<std::uint64_t> limit) {
        if (limit) admission_.limit_storage(*limit);
        due = admission_.next(now);
        return admission_.storage_in_use();
    });
    return due;
}

void IoLoop::carry_out(const Detail::Decision& decision, HttpClock::time_point now) {
    if (decision.verdict == Verdict::Admit) return let_in(decision.id, now);
    if (decision.verdict == Verdict::Shed) return turn_away(decision.id, now);
    auto found = slots_.find(decision.id);
    if (found == slots_.end()) return;
    HttpConnection& connection = found->second.connection;
    switch (decision.verdict) {
        case Verdict::Grant: {
            const std::uint64_t held = connection.body_received();
            connection.grant_body_bytes(
                admission_.granted(decision.id), now,
                grant_reads_left_ > 0 ? HttpConnection::GrantedRead::Now : HttpConnection::GrantedRead::Later);
            const std::uint64_t read = connection.body_received() > held ? connection.body_received() - held : 0;
            grant_reads_left_ -= std::min(grant_reads_left_, read);
            break;
        }
        case Verdict::Busy:
            if (connection.state() == ConnectionState::Waiting) return take_back(decision.id, found->second, now);
            connection.send_away(now);
            break;
        case Verdict::Cut: connection.cut_off(); break;
        case Verdict::NoRoom: connection.refuse_for_room(now); break;
        default: break;
    }
    settle(decision.id, now);
}

// A request queued for the handler gives way: answered busy if it is still queued, else it stays
// for the answer the handler is making.
void IoLoop::take_back(std::uint64_t id, Slot& slot, HttpClock::time_point now) {
    std::optional<Job> job;
    {
        const auto ours = [id](const Job& queued) { return queued.connection == id; };
        std::lock_guard lock(exchange_.mutex);
        job = slot.costly ? exchange_.costly.take_back(slot.peer, ours) : exchange_.jobs.take_back(slot.unit, ours);
    }
    if (!job) {
        admission_.handling(id);
        return;
    }
    slot.answer_reported = true;  // it leaves with its busy answer
    slot.connection.respond(Detail::server_busy_answer(), now);
    settle(id, now);
}

void IoLoop::let_in(std::uint64_t id, HttpClock::time_point now) {
    auto waiter = waiters_.extract(id);
    if (waiter.empty()) {
        admission_.leave(id);
        return;
    }
    Waiter& arrived = waiter.mapped();
    HttpConnection connection(std::move(arrived.fd), arrived.peer, limits_, now);
    std::string unit = arrived.peer;
    Slot& slot =
        slots_.emplace(id, Slot{std::move(connection), std::move(arrived.peer), arrived.registered, std::move(unit)})
            .first->second;
    if (arrived.capped) slot.connection.cap_input();  // until its body, if any, is granted
    // Its request may have waited in its socket all along: read it now, as no new readiness
    // would be reported for bytes that are already there.
    slot.connection.on_readable(now);
    settle(id, now);
}

// Answers a connection that gives its waiting place up without reading its request, then drains its
// input until it closes, so that closing does not reset it before the answer is read; beyond a few
// at once, each is answered and closed at once.
void IoLoop::turn_away(std::uint64_t id, HttpClock::time_point now) {
    auto waiter = waiters_.extract(id);
    if (waiter.empty()) return;
    // At a stop every waiter is drained, on the descriptor it holds already (those accepted from the
    // backlog then are bounded apart, by stop_listening).
    if (turned_away_.size() >= kMaxTurnedAway && !stopping_) {
        refuse_waiting(std::move(waiter.mapped().fd));
        return;
    }
    drain_away(id, std::move(waiter.mapped().fd), std::move(waiter.mapped().peer), waiter.mapped().registered, now);
}

void IoLoop::drain_away(std::uint64_t id, System::OwnedFd fd, std::string peer, std::uint32_t registered,
                        HttpClock::time_point now) {
    HttpConnection connection(std::move(fd), std::move(peer), limits_, now);
    connection.turn_away(Detail::server_busy_answer(), now);
    turned_away_.emplace(id, TurnedAway{std::move(connection), registered});
    settle_turned_away(id);
}

// A connection in the backlog was accepted by the kernel (its client's connect succeeded), and one
// made while the stop drains would wait unanswered until the exit resets it: so those in the backlog
// are answered busy as the waiting ones are, then the socket stops listening, and a later connect is
// refused at once. Shut down, not closed: its number stays taken until the owner closes it after the
// join. Those drained take descriptors from the reserve, as many as turned-away ones may hold; the
// rest are answered and closed at once, and a connection that completes between the last accept and
// the shutdown is reset by it.
void IoLoop::stop_listening(HttpClock::time_point now) {
    listening_ = false;
    set_interest(listen_fd_, kListenTag, listen_registered_, 0);
    std::size_t drained = 0;
    for (int turn = 0; turn < kAcceptsAtStop; ++turn) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        System::OwnedFd client(
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // the backlog is empty, or no descriptor is left for the rest
        }
        if (drained++ < kMaxTurnedAway)
            drain_away(next_id_++, std::move(client), peer_text(peer), 0, now);
        else
            refuse_waiting(std::move(client));
    }
    (void)::shutdown(listen_fd_, SHUT_RDWR);  // fails only for a socket that listens no more
}

void IoLoop::settle_turned_away(std::uint64_t id) {
    auto found = turned_away_.find(id);
    if (found == turned_away_.end()) return;
    TurnedAway& away = found->second;
    if (away.connection.state() == ConnectionState::Closed) {
        file_deadline(id, away.deadline, HttpClock::time_point::max());
        turned_away_.erase(found);  // closing the socket took it out of the epoll set
        return;
    }
    set_interest(away.connection.fd(), id, away.registered, away.connection.wanted_events());
    file_deadline(id, away.deadline, away.connection.deadline());
}

// Tells Admission what the connection's state means for what it holds, queues a complete request,
// and brings the epoll set and the deadline index in line.
void IoLoop::settle(std::uint64_t id, HttpClock::time_point now) {
    auto found = slots_.find(id);
    if (found == slots_.end()) return;
    Slot& slot = found->second;
    HttpConnection& connection = slot.connection;
    if (connection.awaiting_head()) admission_.head_bytes(id, connection.head_bytes_held());
    read_head(id, slot, now);
    if (connection.reading_body() && connection.body_received_since_grant()) {
        admission_.body_progress(id, connection.body_received(), now);
        // Stopped until its next step: capped unless the step comes this turn.
        if (connection.body_stopped()) new_waiting_.push_back(id);
    }
    if (connection.state() == ConnectionState::Ready) queue_request(id, slot, now);

    const ConnectionState state = connection.state();
    // An answer the connection made itself (an error, a refusal) may be written whole at once.
    if ((state == ConnectionState::Writing || state == ConnectionState::Lingering) && !slot.answer_reported) {
        slot.answer_reported = true;
        admission_.answering(id, {}, now);
    }
    switch (state) {
        case ConnectionState::Writing: admission_.answer_progress(id, connection.answer_delivered(), now); break;
        case ConnectionState::Lingering: admission_.draining(id, now); break;
        case ConnectionState::Closed:
            admission_.leave(id);
            file_deadline(id, slot.deadline, HttpClock::time_point::max());
            slots_.erase(found);  // closing the socket took it out of the epoll set
            return;
        default: break;
    }
    set_interest(connection.fd(), id, slot.registered, connection.wanted_events());
    file_deadline(id, slot.deadline, connection.deadline());
}

// Once its head is complete, the head check decides what its body may hold: nothing when the head
// alone decides the answer, a small body read without storage, or a share of body storage.
void IoLoop::read_head(std::uint64_t id, Slot& slot, HttpClock::time_point now) {
    HttpConnection& connection = slot.connection;
    const ConnectionState state = connection.state();
    if (slot.head_seen || connection.awaiting_head() ||
        (state != ConnectionState::Reading && state != ConnectionState::Ready))
        return;
    slot.head_seen = true;
    admission_.head_bytes(id, connection.head_bytes_held());  // the parsed head, until it is answered
    HeadVerdict verdict = verdict_of(head_check_, connection.head_request());
    const std::uint64_t limit = verdict.small_body_limit > 0 ? verdict.small_body_limit : verdict.body_limit;
    // Answered from its head, a request holds its slot only while its answer is written, so it is
    // answered whatever its account holds. Also a body that came whole with its head: its route
    // takes no more.
    if (limit > 0 && connection.declared_body_bytes() > limit) {
        connection.refuse(Detail::error_response(Detail::HttpRequestError::PayloadTooLarge, limit), now);
        return;
    }
    // Also a request that came whole with its head: the handler would answer it the same.
    if (verdict.answer) {
        connection.refuse(std::move(*verdict.answer), now);
        return;
    }
    if (!verdict.caller.empty()) {
        // Its account holds all the slots it may: the request leaves with its busy answer.
        if (!admission_.known_caller(id, verdict.caller, now)) {
            slot.answer_reported = true;
            connection.refuse(Detail::server_busy_answer(), now);
            return;
        }
        slot.unit = Detail::Admission::account_unit(verdict.caller);
    }
    slot.costly = verdict.costly;
    slot.body_as_file = verdict.body_as_file;
    if (verdict.without_body) {
        connection.leave_body_unread();
        return;
    }
    const std::uint64_t declared = connection.wanted_body_bytes();
    if (declared == 0) return;  // the whole request came with its head
    if (verdict.small_body_limit > 0 || (limits_.body_spool != nullptr && declared <= Detail::kSpoolThresholdBytes)) {
        // Read into memory beside storage on disk (a body too short for a file); without a spool,
        // storage is memory and holds every body that takes a share of it.
        admission_.ask_memory(id, declared, now);
    } else {
        admission_.ask_storage(id, declared, now);
    }
    if (connection.parked()) new_waiting_.push_back(id);
}

// A complete request goes to the handler's queue, or a costly one to the workers' while theirs has
// room in the lane of its sender (proven for its account or not): past it, the newest of that lane's
// address or account with the most queued is answered busy.
void IoLoop::queue_request(std::uint64_t id, Slot& slot, HttpClock::time_point now) {
    Job job{.connection = id,
            .request = slot.connection.take_request(),
            .spooled_body = slot.connection.take_spooled_body(),
            .body_as_file = slot.body_as_file,
            .account = {}};
    // Named before the job moves into the queue, which would leave nothing to read it from.
    const CostlyClaim claim = slot.costly ? claim_of(costly_account_, job.request, slot.peer) : CostlyClaim{};
    job.account = claim.account;
    job.proven = claim.proven;
    const bool long_body = job.spooled_body || job.request.body.size() > Detail::kSpoolThresholdBytes;
    admission_.queued(id, now);
    std::optional<Job> displaced;
    {
        std::lock_guard lock(exchange_.mutex);
        if (slot.costly)
            displaced = exchange_.costly.push(slot.peer, claim.account, claim.proven, std::move(job));
        else
            exchange_.jobs.push(slot.unit, std::move(job), long_body);  // unbounded: never displaces one
    }
    (slot.costly ? exchange_.costly_ready : exchange_.job_ready).notify_one();
    if (!displaced) return;
    auto refused = slots_.find(displaced->connection);
    if (refused == slots_.end()) return;
    refused->second.answer_reported = true;
    admission_.answering(displaced->connection, {}, now);
    refused->second.connection.respond(Detail::server_busy_answer(), now);
    if (displaced->connection != id) settle(displaced->connection, now);
}

void drive(HttpConnection& connection, std::uint32_t events, HttpClock::time_point now) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.on_readable(now);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection.on_writable(now);
}

void IoLoop::on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now) {
    if (auto found = slots_.find(tag); found != slots_.end()) {
        drive(found->second.connection, events, now);
        settle(tag, now);
        // A turn may read the heads of many connections: the bound on them holds after each read.
        if (admission_.heads_past_bound())
            for (const Detail::Decision& decision : admission_.heads_giving_way(now).decisions)
                carry_out(decision, now);
    } else if (auto away = turned_away_.find(tag); away != turned_away_.end()) {
        drive(away->second.connection, events, now);
        settle_turned_away(tag);
    } else if (waiters_.contains(tag)) {
        on_waiter(tag, events);
    }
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
        found->second.answer_reported = true;
        const Detail::SharedBudget budget{answer.response.shared_budget, answer.response.budget_part};
        admission_.answering(answer.connection, budget, now);
        if (answer.response.waits_for_budget) admission_.budget_waited(budget, found->second.unit, now);
        found->second.connection.respond(std::move(answer.response), now);
        settle(answer.connection, now);
    }
}

// Stops listening and ends every connection that has no answer coming: those in the backlog or still
// waiting for a slot, and requests whose head is complete, are told to come back (503) and drained as
// answers are; heads still arriving are closed. The requests being handled keep their connections
// until their answers are written or the drain time runs out; those the handlers will no longer take
// are answered busy.
void IoLoop::begin_stop(HttpClock::time_point now) {
    if (listening_) stop_listening(now);
    std::vector<std::uint64_t> ids;
    ids.reserve(std::max(waiters_.size(), slots_.size()));
    for (const auto& [id, waiter] : waiters_) ids.push_back(id);
    for (std::uint64_t id : ids) {
        admission_.leave(id);
        turn_away(id, now);
    }
    ids.clear();
    for (const auto& [id, slot] : slots_) ids.push_back(id);
    for (std::uint64_t id : ids) {
        auto found = slots_.find(id);
        if (found == slots_.end()) continue;
        HttpConnection& connection = found->second.connection;
        const ConnectionState state = connection.state();
        if (state == ConnectionState::Reading && !connection.awaiting_head())
            connection.send_away(now);
        else if (state == ConnectionState::Reading)
            connection.cut_off();
        else if (state == ConnectionState::Waiting && handler_finished_)
            connection.respond(Detail::server_busy_answer(), now);
        else
            continue;
        settle(id, now);
    }
    if (handler_finished_ && drain_deadline_ == HttpClock::time_point::max()) drain_deadline_ = now + kStopDrain;
}

// Caps the receive buffers of the connections that began to wait this turn and still do.
void IoLoop::cap_unread() {
    for (std::uint64_t id : new_waiting_) {
        if (auto waiter = waiters_.find(id); waiter != waiters_.end()) {
            Detail::cap_receive_buffer(waiter->second.fd.get());
            waiter->second.capped = true;
        } else if (auto slot = slots_.find(id); slot != slots_.end() && slot->second.connection.parked()) {
            slot->second.connection.cap_input();
        }
    }
    new_waiting_.clear();
}

// Expires the connections whose deadline passed; one expired anew is looked at next turn.
void IoLoop::expire_due(HttpClock::time_point now) {
    std::vector<std::uint64_t> due;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        due.push_back(deadlines_.begin()->second);
        deadlines_.erase(deadlines_.begin());
    }
    for (std::uint64_t id : due) {
        if (auto found = slots_.find(id); found != slots_.end()) {
            found->second.deadline = HttpClock::time_point::max();
            found->second.connection.expire(now);
            settle(id, now);
        } else if (auto away = turned_away_.find(id); away != turned_away_.end()) {
            away->second.deadline = HttpClock::time_point::max();
            away->second.connection.expire(now);
            settle_turned_away(id);
        }
    }
    if (accept_paused_until_ != HttpClock::time_point{} && now >= accept_paused_until_) update_listening(now);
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
    HttpClock::time_point next_wake = HttpClock::time_point::max();
    for (;;) {
        int timeout_ms = -1;
        if (next_wake != HttpClock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next_wake - HttpClock::now());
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
            if (handler_finished_ && ((slots_.empty() && turned_away_.empty()) || now >= drain_deadline_)) break;
        }
        expire_due(now);
        next_wake = stopping_ ? HttpClock::time_point::max() : decide(now);
        cap_unread();
        update_listening(now);  // a place may have come free, or a waiter may give its place up
        if (!deadlines_.empty()) next_wake = std::min(next_wake, deadlines_.begin()->first);
        next_wake = std::min(next_wake, drain_deadline_);
        if (listen_registered_ == 0 && accept_paused_until_ > now)
            next_wake = std::min(next_wake, accept_paused_until_);
    }
    for (auto& [id, slot] : slots_) slot.connection.close();
    slots_.clear();
    waiters_.clear();
    turned_away_.clear();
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
    disk_room = options.disk_room;
    if (options.body_spool_directory_fd) {
        if (!disk_room)
            disk_room = ZARN_TRY(
                Detail::DiskRoom::of(options.body_spool_directory_fd.get(), options.body_storage_reserve_bytes));
        body_spool = Detail::BodySpool::adopt(std::move(options.body_spool_directory_fd), options.body_spool_directory,
                                              Detail::SpoolFiles::UnnamedWherePossible, disk_room->tally());
    } else if (!options.body_spool_directory.empty()) {
        if (!disk_room)
            disk_room =
                ZARN_TRY(Detail::DiskRoom::open(options.body_spool_directory, options.body_storage_reserve_bytes));
        body_spool = ZARN_TRY(Detail::BodySpool::open(options.body_spool_directory,
                                                      Detail::SpoolFiles::UnnamedWherePossible, disk_room->tally()));
    } else {
        disk_room.reset();
    }
    bound_port = listener.port;
    listen_fd = listener.socket.release();
    wake_fd = std::move(event_fd);
    const std::size_t workers = std::max<std::uint32_t>(options.costly_workers, 1);
    {
        std::lock_guard lock(exchange.mutex);
        exchange.costly = Detail::CostlyQueue<Job>(options.costly_waiting);
        exchange.threads_serving = 1 + workers;
    }
    try {
        handler_threads.emplace_back([this] { serve(exchange.jobs, exchange.job_ready); });
        for (std::size_t worker = 0; worker < workers; ++worker)
            handler_threads.emplace_back([this] { serve(exchange.costly, exchange.costly_ready); });
        io_thread = std::thread([this, epoll = std::move(epoll_fd)]() mutable {
            try {
                IoLoop(options, listen_fd, wake_fd.get(), exchange, std::move(epoll),
                       body_spool ? &*body_spool : nullptr, disk_room.get())
                    .run();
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

// A spooled body is loaded only now, and its file closed, so that memory holds the one body the
// handler works on; one the head check asked for as a file stays in it, and goes with the request.
HttpResponse HttpServer::Impl::handle(Job& job) const {
    if (job.spooled_body && job.body_as_file) {
        job.request.body_file = std::make_shared<Detail::SpooledBody>(std::move(*job.spooled_body));
        job.spooled_body.reset();
    } else if (job.spooled_body) {
        auto loaded = job.spooled_body->load();
        job.spooled_body.reset();
        if (!loaded) {
            Log::log(Log::Level::Error, "Registry", "HttpServer: the body of {} {} cannot be read back: {}",
                     job.request.method, job.request.path, Result::format_chain(loaded.error()));
            return HttpResponse::error_json(500, "storage_error", "cannot store the request body");
        }
        job.request.body = std::move(*loaded);
    }
    return call_handler(handler, job.request);
}

template <class Queue>
void HttpServer::Impl::serve(Queue& queue, std::condition_variable& ready) noexcept {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(exchange.mutex);
            ready.wait(lock, [&] { return exchange.stopping || !queue.empty(); });
            if (exchange.stopping) break;
            job = std::move(*queue.pop());
        }
        // A costly job's address and account are told when it is done, as they ask until then.
        constexpr bool costly = std::is_same_v<Queue, Detail::CostlyQueue<Job>>;
        std::string peer;
        if constexpr (costly) peer = job.request.peer_address;
        try {
            Answer answer{job.connection, handle(job)};
            job.request = {};  // the body goes now, not when the next request arrives
            std::lock_guard lock(exchange.mutex);
            exchange.answers.push_back(std::move(answer));
        } catch (...) {
            // Memory ran out building or queueing the answer; that connection is closed at stop.
        }
        if constexpr (costly) {
            std::lock_guard lock(exchange.mutex);
            queue.finished(peer, job.account, job.proven);
        }
        wake();
    }
    {
        std::lock_guard lock(exchange.mutex);
        if (--exchange.threads_serving == 0) exchange.handler_finished = true;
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
