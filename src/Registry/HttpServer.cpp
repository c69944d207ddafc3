// HttpServer: the epoll loop that reads and writes every connection, and the one handler thread.
//
// The I/O thread accepts connections, lets them in (at most `max_connections` open and
// `max_connections_per_peer` of them from one address; the others wait unread, those beyond the
// waiting places in the listen backlog while the line moves, and only an occupant late with its
// head, whose body stalled or falls behind, or whose answer's reader stalled or reads too slowly,
// gives way to them), reads heads and bodies, and queues each
// complete request; the handler thread takes them one at a time in that order and hands each answer
// back through an eventfd, and the I/O thread writes it. Only the two queues and the stop flags are
// shared, under one mutex.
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
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Registry/BodyBudget.hpp"
#include "Registry/BodySpool.hpp"
#include "Registry/ConnectionRoom.hpp"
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

// Far enough to mean "no deadline" without overflowing the clock's range.
constexpr std::uint64_t kLongestDeadlineMs = 1'000'000'000'000;
// Bodies buffered at once by all connections together, in multiples of the largest one.
constexpr std::uint64_t kBodyBudgetFactor = 4;
// After a failed accept for want of descriptors or memory, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long a stopping server keeps writing answers already made.
constexpr std::chrono::milliseconds kStopDrain{2000};
constexpr int kEventsPerWait = 64;
// Accepts in one turn of the loop, so that a flood of connections cannot hold up the others.
constexpr int kAcceptsPerTurn = 256;
// Descriptors left to the rest of the process (data files, logs, the server's own) and the most
// connections kept at once, whatever the descriptor limit. A slot may hold its socket and a file it
// sends, and a place in the waiting room (one per slot) holds one more socket.
constexpr std::uint64_t kReservedDescriptors = 128;
constexpr std::uint64_t kDescriptorsPerConnection = 3;
constexpr std::uint32_t kMinConnectionSlots = 16;
constexpr std::uint32_t kMaxConnectionSlots = 32768;
// How often, within the stall limit, a writing connection looks at what its peer has acknowledged.
constexpr int kLooksPerStall = 6;
// Connections that gave their waiting place up and are drained after their answer, at once: each
// holds a descriptor for a moment, taken from the reserve.
constexpr std::size_t kMaxTurnedAway = 32;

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

// The answer of a waiting connection that gives its place up.
HttpResponse busy_answer() {
    HttpResponse busy = HttpResponse::error_json(503, "server_busy", "too many connections waiting; try again later");
    busy.headers.emplace("Retry-After", "1");
    return busy;
}

// Answers a waiting connection that gives its place up and closes it at once, without reading its
// request: what it sent so far is drained first, so that closing does not reset the connection
// before the answer is read.
void refuse_waiting(System::OwnedFd fd) {
    char scratch[Detail::kReceiveChunkBytes];
    for (int turn = 0; turn < 4 && ::recv(fd.get(), scratch, sizeof scratch, 0) > 0; ++turn) {}
    HttpResponse busy = busy_answer();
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
    // A long body waits in its file, loaded into `request` by the handler thread just before its turn.
    std::optional<Detail::SpooledBody> spooled_body;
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
    std::optional<Detail::BodySpool> body_spool;  // used by the I/O thread only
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
        body_spool.reset();
        bound_port = 0;
        std::lock_guard lock(exchange.mutex);
        exchange.jobs.clear();
        exchange.answers.clear();
        exchange.stopping = false;
        exchange.handler_finished = false;
    }

    Result::Result<void> start(HttpListener listener, HttpServerOptions new_options, HttpHandler new_handler);
    void handler_loop() noexcept;
    [[nodiscard]] HttpResponse handle(Job& job) const;
};

namespace {

struct GiveWay;

// The I/O thread's state: the connections, those waiting for a slot, the epoll set and the body
// memory in use.
class IoLoop {
  public:
    IoLoop(const HttpServerOptions& options, int listen_fd, int wake_fd, Exchange& exchange, System::OwnedFd epoll_fd,
           Detail::BodySpool* body_spool)
        : listen_fd_(listen_fd),
          wake_fd_(wake_fd),
          max_connections_(std::max<std::uint32_t>(options.max_connections, 1)),
          exchange_(exchange),
          epoll_(std::move(epoll_fd)),
          limits_{.head = {.max_header_bytes = options.max_header_bytes, .max_body_bytes = options.max_body_bytes},
                  .request_deadline = bounded_ms(options.request_deadline_ms),
                  .min_body_bytes_per_second = options.min_body_bytes_per_second,
                  .body_wait = bounded_ms(options.body_wait_ms),
                  .send_pause = bounded_ms(options.send_pause_ms),
                  .send_look = std::max(
                      std::chrono::milliseconds(1),
                      std::min(bounded_ms(options.send_stall_ms), bounded_ms(options.send_pause_ms)) / kLooksPerStall),
                  .body_spool = body_spool},
          room_(options.max_waiting_connections == 0 ? max_connections_ : options.max_waiting_connections,
                std::max<std::uint32_t>(options.max_connections_per_peer, 1)),
          rules_{.head_grace = bounded_ms(options.head_grace_ms),
                 .body_stall = bounded_ms(options.body_stall_ms),
                 .pace_grace = bounded_ms(options.body_pace_grace_ms),
                 .send_stall = bounded_ms(options.send_stall_ms),
                 .send_grace = bounded_ms(options.send_grace_ms),
                 .min_send_bytes_per_second = options.min_send_bytes_per_second,
                 .pace_base = bounded_ms(options.request_deadline_ms),
                 .pace_bytes_per_second = options.body_pace_bytes_per_second},
          head_check_(options.head_check),
          line_(bounded_ms(options.waiting_stall_ms)),
          budget_(options.max_body_bytes > UINT64_MAX / kBodyBudgetFactor ? UINT64_MAX
                                                                          : options.max_body_bytes * kBodyBudgetFactor,
                  options.max_body_bytes) {}

    void run();

  private:
    struct Slot {
        HttpConnection connection;
        std::string peer;
        std::uint32_t registered = 0;  // events in the epoll set; 0 when not in it
        bool awaiting_head = true;     // as last seen, to notice the head's end
        bool budget_asked = false;     // body memory granted or asked for, and not yet returned
        bool sending = false;          // in `sending_`
        bool sent_away = false;        // answered busy to make room for a waiting connection
    };

    // Slots of every peer and of each.
    struct PeerIndex {
        std::set<std::uint64_t> all;
        std::unordered_map<std::string, std::set<std::uint64_t>> by_peer;

        void insert(std::uint64_t id, const std::string& peer) {
            all.insert(id);
            by_peer[peer].insert(id);
        }
        void erase(std::uint64_t id, const std::string& peer) {
            all.erase(id);
            auto found = by_peer.find(peer);
            if (found == by_peer.end()) return;
            found->second.erase(id);
            if (found->second.empty()) by_peer.erase(found);
        }
    };

    // An accepted connection not yet read: its request, if sent, waits in its socket.
    struct Waiter {
        System::OwnedFd fd;
        std::string peer;
    };

    // A connection that gave its waiting place up, while its answer goes out and its input is drained.
    struct TurnedAway {
        HttpConnection connection;
        std::uint32_t registered = 0;
    };

    void set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted);
    void accept_all(HttpClock::time_point now);
    void seat_waiting(HttpClock::time_point now);
    void turn_away(std::uint64_t id, Waiter waiter, HttpClock::time_point now);
    void settle_turned_away(std::uint64_t id);
    // `arriving`: the newcomer just queued, whose own admission does not count as the line moving.
    void admit_while_room(HttpClock::time_point now, std::optional<std::uint64_t> arriving = std::nullopt);
    [[nodiscard]] std::optional<std::uint64_t> first_to_give_way(HttpClock::time_point now);
    [[nodiscard]] GiveWay first_late_occupant(HttpClock::time_point now) const;
    [[nodiscard]] std::optional<std::uint64_t> first_to_give_memory(HttpClock::time_point now);
    [[nodiscard]] std::optional<std::uint64_t> due(const GiveWay& first, HttpClock::time_point now);
    void evict(std::uint64_t id, HttpClock::time_point now);
    void update_listening(HttpClock::time_point now);
    [[nodiscard]] bool leave_in_backlog(HttpClock::time_point now);
    [[nodiscard]] HttpClock::time_point backlog_released_at(HttpClock::time_point now) const;
    void on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now);
    void settle(std::uint64_t id, HttpClock::time_point now);
    void ask_body_budget(std::uint64_t id, Slot& slot, HttpClock::time_point now);
    void take_answers(HttpClock::time_point now);
    void begin_stop(HttpClock::time_point now);
    HttpClock::time_point expire_due(HttpClock::time_point now);

    int listen_fd_;
    int wake_fd_;
    std::uint32_t max_connections_;
    Exchange& exchange_;
    System::OwnedFd epoll_;
    Detail::ConnectionLimits limits_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    // Slots still reading their request, of every peer and of each: the only ones that may give way.
    PeerIndex reading_;
    // Slots writing their answer: they too give way, by the rules for answers.
    PeerIndex sending_;
    std::unordered_map<std::uint64_t, Waiter> waiters_;
    std::unordered_map<std::uint64_t, TurnedAway> turned_away_;
    Detail::WaitingRoom room_;
    Detail::RoomRules rules_;
    HttpHeadCheck head_check_;
    Detail::LineStall line_;
    // Something happened that may let a waiting connection in, or start a wait for body memory: a
    // newcomer, a freed slot, a head's end, a request for memory that must wait.
    bool room_changed_ = false;
    // When the next occupant becomes late, while connections wait for its room or body memory.
    HttpClock::time_point room_check_at_ = HttpClock::time_point::max();
    // Slots sent away for waiting connections that are still writing their answer: room to come.
    std::size_t leaving_ = 0;
    std::uint64_t next_id_ = kFirstConnection;
    std::uint32_t listen_registered_ = 0;
    HttpClock::time_point accept_paused_until_{};
    Detail::BodyBudget budget_;
    bool stopping_ = false;
    bool handler_finished_ = false;
    HttpClock::time_point drain_deadline_ = HttpClock::time_point::max();
};

Detail::Occupant occupant_of(const HttpConnection& connection) {
    if (connection.awaiting_head()) return {Detail::OccupantPhase::Head, connection.opened_at()};
    if (connection.wanted_body_bytes() > 0)
        return {Detail::OccupantPhase::AwaitingMemory, connection.body_progress_at()};
    if (connection.reading_body())
        return {Detail::OccupantPhase::Body, connection.body_progress_at(), connection.body_pace()};
    if (connection.sending())
        return {Detail::OccupantPhase::Sending, connection.send_progress_at(), std::nullopt, connection.send_pace()};
    // Its whole answer is with the kernel, which delivers it after a close as well: it gives way first.
    if (connection.state() == ConnectionState::Lingering) return {Detail::OccupantPhase::Head, {}};
    return {Detail::OccupantPhase::Served, {}};
}

// The occupant that gives way first among those looked at.
struct GiveWay {
    HttpClock::time_point from = HttpClock::time_point::max();
    std::optional<std::uint64_t> id;

    void consider(std::uint64_t candidate, const HttpConnection& connection, const Detail::RoomRules& rules) {
        const HttpClock::time_point at = Detail::gives_way_from(occupant_of(connection), rules);
        if (at >= from) return;
        from = at;
        id = candidate;
    }
};

void IoLoop::set_interest(int fd, std::uint64_t tag, std::uint32_t& registered, std::uint32_t wanted) {
    if (wanted == registered) return;
    epoll_event event{.events = wanted, .data = {.u64 = tag}};
    int op = registered == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_.get(), op, fd, &event) == 0) registered = wanted;
}

void IoLoop::update_listening(HttpClock::time_point now) {
    const bool wanted = !stopping_ && now >= accept_paused_until_ && !leave_in_backlog(now);
    set_interest(listen_fd_, kListenTag, listen_registered_, wanted ? std::uint32_t{EPOLLIN} : 0U);
}

// While every waiting place is taken and the line moves, newcomers stay in the listen backlog, so
// that a burst is answered in full. A line that has stood still is held by connections that do not
// let go, and the backlog is first come, first served whatever the address: then newcomers are
// taken at once, the address with the most waiting giving up its newest, until the line moves.
bool IoLoop::leave_in_backlog(HttpClock::time_point now) { return line_.holds_back(room_.full(), now); }

// When newcomers left in the backlog are to be taken although the line has not moved.
HttpClock::time_point IoLoop::backlog_released_at(HttpClock::time_point now) const {
    return stopping_ ? HttpClock::time_point::max() : line_.releases_at(now);
}

// Every accepted connection waits in the room first; seat_waiting() lets it in when there is room.
void IoLoop::accept_all(HttpClock::time_point now) {
    for (int turn = 0; turn < kAcceptsPerTurn && !stopping_ && !leave_in_backlog(now); ++turn) {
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
        room_.arrive(id, address);
        waiters_.emplace(id, Waiter{std::move(client), std::move(address)});
        admit_while_room(now, id);
        while (const std::optional<std::uint64_t> gone = room_.overflow()) {
            auto waiter = waiters_.extract(*gone);
            if (!waiter.empty()) turn_away(*gone, std::move(waiter.mapped()), now);
        }
        room_changed_ = true;
    }
    update_listening(now);
}

// Answers a connection that gives its waiting place up without reading its request, then drains its
// input until it closes, so that closing does not reset it before the answer is read; beyond a few
// at once, each is answered and closed at once.
void IoLoop::turn_away(std::uint64_t id, Waiter waiter, HttpClock::time_point now) {
    if (turned_away_.size() >= kMaxTurnedAway) {
        refuse_waiting(std::move(waiter.fd));
        return;
    }
    HttpConnection connection(std::move(waiter.fd), std::move(waiter.peer), limits_, now);
    connection.turn_away(busy_answer(), now);
    turned_away_.emplace(id, TurnedAway{std::move(connection)});
    settle_turned_away(id);
}

void IoLoop::settle_turned_away(std::uint64_t id) {
    auto found = turned_away_.find(id);
    if (found == turned_away_.end()) return;
    TurnedAway& away = found->second;
    if (away.connection.state() == ConnectionState::Closed)
        turned_away_.erase(found);  // closing the socket took it out of the epoll set
    else
        set_interest(away.connection.fd(), id, away.registered, away.connection.wanted_events());
}

// Makes room in the body memory from late bodies for the requests that wait for it, lets waiting
// connections in while the table and their peers' shares have room, and makes room from late
// occupants for those that still wait.
void IoLoop::seat_waiting(HttpClock::time_point now) {
    room_check_at_ = HttpClock::time_point::max();
    while (!stopping_) {
        const std::optional<std::uint64_t> leaving = first_to_give_memory(now);
        if (!leaving) break;
        evict(*leaving, now);
    }
    while (!stopping_) {
        admit_while_room(now);
        if (room_.waiting() == 0) break;
        const std::optional<std::uint64_t> leaving = first_to_give_way(now);
        if (!leaving) break;
        evict(*leaving, now);
    }
    room_changed_ = false;
}

void IoLoop::admit_while_room(HttpClock::time_point now, std::optional<std::uint64_t> arriving) {
    while (slots_.size() < max_connections_) {
        const std::optional<std::uint64_t> next = room_.next();
        if (!next) return;
        const std::uint64_t id = *next;
        room_.admit(id);
        if (id != arriving) line_.moved();
        auto waiter = waiters_.extract(id);
        if (waiter.empty()) continue;
        Waiter& arrived = waiter.mapped();
        HttpConnection connection(std::move(arrived.fd), arrived.peer, limits_, now);
        Slot& slot = slots_.emplace(id, Slot{std::move(connection), std::move(arrived.peer)}).first->second;
        reading_.insert(id, slot.peer);
        // Its request may have waited in its socket all along: read it now, as no new readiness
        // would be reported for bytes that are already there.
        slot.connection.on_readable(now);
        settle(id, now);
    }
}

// The occupant that has been late the longest, when connections wait for its room. A writer is
// late by what its peer was last seen to take, which may be a look behind: it is looked at again
// before it is named, and is passed over while its peer turns out to have taken more.
std::optional<std::uint64_t> IoLoop::first_to_give_way(HttpClock::time_point now) {
    for (;;) {
        const std::optional<std::uint64_t> id = due(first_late_occupant(now), now);
        if (!id) return std::nullopt;
        HttpConnection& connection = slots_.at(*id).connection;
        if (!connection.sending() || !connection.note_delivery(now)) return id;
    }
}

// Among the occupants that may give way, the one late first: any while the table is full, otherwise
// one of a peer that holds its whole share.
GiveWay IoLoop::first_late_occupant(HttpClock::time_point now) const {
    GiveWay first;
    auto consider = [&](const std::set<std::uint64_t>& ids) {
        for (std::uint64_t id : ids) first.consider(id, slots_.at(id).connection, rules_);
    };
    if (slots_.size() < max_connections_ || !room_.next()) {
        for (const std::string& peer : room_.crowded_peers()) {
            if (auto found = reading_.by_peer.find(peer); found != reading_.by_peer.end()) consider(found->second);
            if (auto found = sending_.by_peer.find(peer); found != sending_.by_peer.end()) consider(found->second);
        }
        return first;
    }
    consider(reading_.all);
    consider(sending_.all);
    // While none is late, a body waiting for memory is sent away, answered, unless the room that those
    // already sent away leave will do.
    if ((first.id && first.from <= now) || leaving_ >= room_.waiting()) return first;
    std::vector<Detail::MemoryWaiter> parked;
    for (std::uint64_t id : reading_.all) {
        const Slot& slot = slots_.at(id);
        if (slot.connection.wanted_body_bytes() > 0)
            parked.push_back({id, slot.peer, slot.connection.body_progress_at()});
    }
    const std::optional<Detail::Leaver> leaver = Detail::first_waiter_to_leave(parked, rules_);
    if (leaver && leaver->from < first.from) {
        first.from = leaver->from;
        first.id = leaver->id;
    }
    return first;
}

// The body holding memory that has been late the longest, when requests wait for that memory: any
// while one waits for overall room, otherwise one of a peer whose own request waits past its share.
std::optional<std::uint64_t> IoLoop::first_to_give_memory(HttpClock::time_point now) {
    if (budget_.waiting() == 0) return std::nullopt;
    const bool any_peer = budget_.waiting_for_room();
    const auto crowded = any_peer ? std::set<std::string, std::less<>>{} : budget_.peers_over_share();
    GiveWay first;
    for (std::uint64_t id : reading_.all) {
        const Slot& slot = slots_.at(id);
        if (slot.connection.body_pace() && (any_peer || crowded.contains(slot.peer)))
            first.consider(id, slot.connection, rules_);
    }
    return due(first, now);
}

// The occupant found when its time has come; otherwise nothing, and the time is noted.
std::optional<std::uint64_t> IoLoop::due(const GiveWay& first, HttpClock::time_point now) {
    if (first.id && first.from <= now) return first.id;
    room_check_at_ = std::min(room_check_at_, first.from);
    return std::nullopt;
}

// A body waiting for memory is answered busy, as its client did nothing wrong; any other is closed.
void IoLoop::evict(std::uint64_t id, HttpClock::time_point now) {
    Slot& slot = slots_.at(id);
    if (slot.connection.wanted_body_bytes() > 0) {
        slot.connection.send_away(now);
        slot.sent_away = true;
        ++leaving_;
    } else {
        slot.connection.cut_off();
    }
    settle(id, now);
}

// Brings the epoll set, the handler queue, the body budget and the room in line with the
// connection's state.
void IoLoop::settle(std::uint64_t id, HttpClock::time_point now) {
    auto found = slots_.find(id);
    if (found == slots_.end()) return;
    Slot& slot = found->second;
    HttpConnection& connection = slot.connection;
    ask_body_budget(id, slot, now);
    if (connection.state() == ConnectionState::Ready) {
        Job job{id, connection.take_request(), connection.take_spooled_body()};
        {
            std::lock_guard lock(exchange_.mutex);
            exchange_.jobs.push_back(std::move(job));
        }
        exchange_.job_ready.notify_one();
    }

    const ConnectionState state = connection.state();
    if (slot.awaiting_head && !connection.awaiting_head()) {
        slot.awaiting_head = false;
        room_changed_ = true;
    }
    if (state != ConnectionState::Reading) reading_.erase(id, slot.peer);
    // Those lingering after their answer stay with the writers, as occupants that may give way.
    if (const bool sending = state == ConnectionState::Writing || state == ConnectionState::Lingering;
        sending != slot.sending) {
        slot.sending = sending;
        if (sending) {
            sending_.insert(id, slot.peer);
            room_changed_ = true;  // a writer that stalls may have to give way to those waiting
        } else {
            sending_.erase(id, slot.peer);
        }
    }
    // The body stays in memory until the handler is done with it, so its share comes back only then.
    const bool body_gone =
        state == ConnectionState::Writing || state == ConnectionState::Lingering || state == ConnectionState::Closed;
    std::vector<std::uint64_t> granted;
    if (body_gone && slot.budget_asked) {
        slot.budget_asked = false;
        granted = budget_.release(id);
    }
    if (state == ConnectionState::Closed) {
        if (slot.sent_away) --leaving_;
        room_.closed(slot.peer);
        room_changed_ = true;
        slots_.erase(found);  // closing the socket took it out of the epoll set
    } else {
        set_interest(connection.fd(), id, slot.registered, connection.wanted_events());
    }
    // Bodies newly holding memory may have to give it up to those still waiting.
    if (!granted.empty()) room_changed_ = true;
    for (std::uint64_t next : granted) {
        auto waiting = slots_.find(next);
        if (waiting == slots_.end()) continue;
        waiting->second.connection.grant_body_bytes(now);
        settle(next, now);
    }
}

// A connection whose head is complete reads its body only once the budget grants the bytes it
// declared, unless its head alone already decides the answer.
void IoLoop::ask_body_budget(std::uint64_t id, Slot& slot, HttpClock::time_point now) {
    const std::uint64_t wanted = slot.connection.wanted_body_bytes();
    if (wanted == 0 || slot.budget_asked) return;
    if (HeadVerdict verdict = verdict_of(head_check_, slot.connection.head_request()); verdict.answer) {
        slot.connection.refuse(std::move(*verdict.answer), now);
        return;
    }
    slot.budget_asked = true;
    if (budget_.request(id, slot.peer, wanted))
        slot.connection.grant_body_bytes(now);
    else
        room_changed_ = true;  // a late body may have to give way to it
}

void drive(HttpConnection& connection, std::uint32_t events, HttpClock::time_point now) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.on_readable(now);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection.on_writable(now);
}

void IoLoop::on_event(std::uint64_t tag, std::uint32_t events, HttpClock::time_point now) {
    if (auto found = slots_.find(tag); found != slots_.end()) {
        drive(found->second.connection, events, now);
        settle(tag, now);
    } else if (auto away = turned_away_.find(tag); away != turned_away_.end()) {
        drive(away->second.connection, events, now);
        settle_turned_away(tag);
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
        found->second.connection.respond(std::move(answer.response), now);
        settle(answer.connection, now);
    }
}

// Stops accepting and drops every connection that has no answer coming; those still waiting for a
// slot are told to come back (503) rather than dropped unanswered. The request being handled keeps
// its connection until its answer is written or the drain time runs out.
void IoLoop::begin_stop(HttpClock::time_point now) {
    update_listening(now);
    for (std::uint64_t id : room_.clear()) {
        if (auto waiter = waiters_.extract(id); !waiter.empty()) refuse_waiting(std::move(waiter.mapped().fd));
    }
    turned_away_.clear();
    std::vector<std::uint64_t> dropped;
    for (auto& [id, slot] : slots_) {
        const ConnectionState state = slot.connection.state();
        // A body that waited for memory is sent away answered, and drained while its answer is read.
        const bool answer_coming = state == ConnectionState::Writing || state == ConnectionState::Lingering ||
                                   (state == ConnectionState::Waiting && !handler_finished_);
        if (!answer_coming) dropped.push_back(id);
    }
    for (std::uint64_t id : dropped) evict(id, now);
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
    for (auto away = turned_away_.begin(); away != turned_away_.end();) {
        const auto [id, deadline] = std::pair(away->first, away->second.connection.deadline());
        ++away;
        if (deadline > now) {
            next = std::min(next, deadline);
            continue;
        }
        turned_away_.at(id).connection.expire(now);
        settle_turned_away(id);  // only erases the one expired, which `away` has passed
        if (auto still = turned_away_.find(id); still != turned_away_.end())
            next = std::min(next, still->second.connection.deadline());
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
        if (room_changed_ || now >= room_check_at_) seat_waiting(now);
        update_listening(now);  // a place may have come free, or the line stopped moving for too long
        next_deadline = expire_due(now);
        // Slots freed by expiry are handed on at once rather than at the next event.
        next_deadline = room_changed_ ? now : std::min(next_deadline, room_check_at_);
        next_deadline = std::min(next_deadline, backlog_released_at(now));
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
    if (!options.body_spool_directory.empty())
        body_spool = ZARN_TRY(Detail::BodySpool::open(options.body_spool_directory));
    bound_port = listener.port;
    listen_fd = listener.socket.release();
    wake_fd = std::move(event_fd);
    try {
        handler_thread = std::thread([this] { handler_loop(); });
        io_thread = std::thread([this, epoll = std::move(epoll_fd)]() mutable {
            try {
                IoLoop(options, listen_fd, wake_fd.get(), exchange, std::move(epoll),
                       body_spool ? &*body_spool : nullptr)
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
// handler works on.
HttpResponse HttpServer::Impl::handle(Job& job) const {
    if (job.spooled_body) {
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
            Answer answer{job.connection, handle(job)};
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
