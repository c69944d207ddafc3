// One non-blocking server connection: reading its request, writing its answer, and its deadlines.
#include "Registry/HttpConnection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "Zarn/Log/Log.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {
namespace {

// How long input is drained after an answer, waiting for the peer to close, so that closing does not
// reset the connection before the peer has read that answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
// Largest single receive of a body and largest single sendfile; each event does at most a few.
constexpr std::size_t kBodyChunkBytes = 262144;
constexpr std::size_t kFileChunkBytes = 4 << 20;
constexpr int kTurnsPerEvent = 8;
// Receives of a body in one event. A request just arrived waits while the loop goes round every
// connection ready before it, each upload at full speed reading this much: one receive each keeps
// that round short (64 uploads, 16 MiB) at the price of one more look at the loop per receive.
constexpr int kBodyTurnsPerEvent = 1;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The receive buffer asked for a socket that is not read (the kernel doubles it): about 32 KiB held,
// the window the client had before the cap included. A restored one asks for what an upload at full
// speed on loopback uses; the system bounds it by net.core.rmem_max.
constexpr int kCappedReceiveBytes = 16384;
constexpr int kRestoredReceiveBytes = 4 << 20;
// A map node of a parsed head's field, beside the heap parts of its two strings.
constexpr std::uint64_t kFieldNodeBytes = 32 + 2 * sizeof(std::string);

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The I/O thread's one buffer for bytes on their way from a socket: to a spool file, or to a head
// buffer that then grows by what came, not by what might have.
std::span<char> receive_scratch() {
    thread_local const std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kBodyChunkBytes);
    return {scratch.get(), kBodyChunkBytes};
}

// How much of `arrived` belongs to the head that `held` begins: up to its blank line, or all of it.
std::size_t through_head_end(std::string_view held, std::string_view arrived) {
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    const std::size_t carried = std::min(held.size(), kHeadEnd.size() - 1);
    std::string seam(held.substr(held.size() - carried));
    seam.append(arrived.substr(0, kHeadEnd.size() - 1));
    if (const std::size_t at = seam.find(kHeadEnd); at != std::string::npos) return at + kHeadEnd.size() - carried;
    const std::size_t at = arrived.find(kHeadEnd);
    return at == std::string_view::npos ? arrived.size() : at + kHeadEnd.size();
}

// Empties a buffer and gives its memory back: assigning an empty string keeps its capacity, and a
// connection answered early would hold its body's whole room until its client closes.
void release(std::string& buffer) noexcept { std::string().swap(buffer); }

// What a string holds on the heap beyond itself.
std::uint64_t heap_bytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::uint64_t heap_bytes(const HttpFieldMap& fields) {
    std::uint64_t bytes = 0;
    for (const auto& [name, value] : fields) bytes += kFieldNodeBytes + heap_bytes(name) + heap_bytes(value);
    return bytes;
}

// What a parsed head holds in memory until its request is answered: many short fields hold more
// than the bytes they came in.
std::uint64_t parsed_bytes(const HttpRequest& request) {
    return heap_bytes(request.method) + heap_bytes(request.target) + heap_bytes(request.path) +
           heap_bytes(request.query) + heap_bytes(request.headers) + heap_bytes(request.cookies);
}

// A client that asked leave to send its body (curl does for bodies over 1 MiB) would otherwise
// hold it back until its own wait runs out. The head has passed every check by the time this is asked.
bool expects_continue(const HttpRequest& request) {
    const auto expect = request.header("expect");
    return expect && Str::to_lower_ascii(*expect) == "100-continue";
}

}  // namespace

void cap_receive_buffer(int fd) noexcept {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kCappedReceiveBytes, sizeof kCappedReceiveBytes);
}

void restore_receive_buffer(int fd) noexcept {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRestoredReceiveBytes, sizeof kRestoredReceiveBytes);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0 && granted > 0)
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &granted, sizeof granted);
}

HttpConnection::HttpConnection(System::OwnedFd fd, std::string peer_address, const ConnectionLimits& limits,
                               HttpClock::time_point now)
    : fd_(std::move(fd)), peer_address_(std::move(peer_address)), limits_(limits), idle_deadline_(now + limits.idle) {
    // Capped, a slot costs the kernel a bounded amount whatever its reader does; left alone, the
    // buffer grows to megabytes for a reader that takes nothing.
    if (limits_.send_buffer_bytes > 0)
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes,
                           sizeof limits_.send_buffer_bytes);
}

std::uint32_t HttpConnection::wanted_events() const noexcept {
    switch (state_) {
        case ConnectionState::Reading: {
            // A parked body is not read, but a client that hangs up is noticed (notice_hang_up).
            std::uint32_t events = EPOLLIN | EPOLLRDHUP;
            if (parked()) events = input_closed_ ? 0U : std::uint32_t{EPOLLRDHUP};
            return interim_.empty() ? events : events | EPOLLOUT;
        }
        // What the peer sends after its request is read and dropped, so that it never lies unread
        // when the connection closes (which would reset it and lose the answer's end).
        case ConnectionState::Writing: return input_closed_ ? EPOLLOUT : EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        case ConnectionState::Lingering: return EPOLLIN | EPOLLRDHUP;
        default: return 0;
    }
}

HttpClock::time_point HttpConnection::deadline() const noexcept {
    switch (state_) {
        case ConnectionState::Reading:
            // Waiting for room to take the body in is the server's doing: nothing is held against
            // the request then, and Admission decides whether it must give its slot up.
            if (parked()) return HttpClock::time_point::max();
            return idle_deadline_;
        case ConnectionState::Writing:
            // Delivery is only seen when looked at: looking often keeps a stall from being noticed late.
            return std::min(cut_off_time(), last_look_ + limits_.send_look);
        case ConnectionState::Lingering: return idle_deadline_;
        default: return HttpClock::time_point::max();
    }
}

HttpClock::time_point HttpConnection::cut_off_time() const noexcept { return last_progress_ + limits_.send_pause; }

std::uint64_t HttpConnection::wanted_body_bytes() const noexcept {
    if (state_ != ConnectionState::Reading || !head_done_ || body_granted_) return 0;
    return head_.content_length;
}

std::uint64_t HttpConnection::buffer_bytes_held() const noexcept { return heap_bytes(buffer_); }

std::uint64_t HttpConnection::head_bytes_held() const noexcept {
    if (awaiting_head()) return buffer_.capacity();
    if (state_ == ConnectionState::Reading || state_ == ConnectionState::Ready) return parsed_head_bytes_;
    return 0;
}

std::optional<std::uint64_t> HttpConnection::body_received_since_grant() const noexcept {
    if (!body_granted_ || !head_done_) return std::nullopt;
    return body_received() - std::min<std::uint64_t>(body_received(), held_at_grant_);
}

bool HttpConnection::body_stopped() const noexcept {
    return reading_body() && body_granted_ && body_received() >= granted_through_;
}

void HttpConnection::cap_input() noexcept {
    if (input_capped_) return;
    input_capped_ = true;
    cap_receive_buffer(fd_.get());
}

void HttpConnection::grant_body_bytes(std::uint64_t through, HttpClock::time_point now, GrantedRead read) {
    if (input_capped_) restore_receive_buffer(fd_.get());
    input_capped_ = false;
    granted_through_ = std::max(granted_through_, through);
    idle_deadline_ = now + limits_.idle;
    const bool first = !body_granted_;
    body_granted_ = true;
    if (first) {
        held_at_grant_ = buffer_.size();
        if (!place_body(now)) return;
    }
    // What its socket holds already is read now, as an edge-triggered loop would report no new
    // readiness for it; and a body that came whole needs no invitation.
    if (read == GrantedRead::Now) on_readable(now);
    if (first && state_ == ConnectionState::Reading && expects_continue(head_.request)) {
        interim_ = kContinue;
        send_interim();
    }
}

bool HttpConnection::place_body(HttpClock::time_point now) {
    if (limits_.body_spool == nullptr || head_.content_length <= kSpoolThresholdBytes) {
        // A body this short is granted whole: taking its room at once spares it regrowth copies.
        buffer_.reserve(static_cast<std::size_t>(head_.content_length));
        return true;
    }
    auto created = limits_.body_spool->create();
    if (!created) {
        storage_failed(created.error(), now);
        return false;
    }
    spool_.emplace(std::move(*created));
    if (const int failed = spool_->append(buffer_); failed != 0) {
        storage_failed(System::errno_error("HttpServer: cannot write a spooled body", failed), now);
        return false;
    }
    release(buffer_);
    return true;
}

void HttpConnection::storage_failed(const Result::Error& cause, HttpClock::time_point now) {
    Log::log(Log::Level::Error, "Registry", "HttpServer: the body of {} {} from {} cannot be stored: {}",
             head_.request.method, head_.request.path, peer_address_, Result::format_chain(cause));
    // Not the client's fault: answered, and what it still sends is drained.
    start_writing(HttpResponse::error_json(500, "storage_error", "cannot store the request body"), !head_.head_request,
                  now);
}

void HttpConnection::on_readable(HttpClock::time_point now) {
    if (state_ == ConnectionState::Writing || state_ == ConnectionState::Lingering) {
        discard_input();
        return;
    }
    if (parked()) {
        notice_hang_up(now);
        return;
    }
    int body_turns = 0;
    for (int turn = 0; turn < kTurnsPerEvent && state_ == ConnectionState::Reading; ++turn) {
        const std::uint64_t held = body_received();
        if (!head_done_) {
            read_head(now);
        } else if (body_granted_ && !body_stopped()) {
            if (body_turns++ == kBodyTurnsPerEvent) return;  // the loop reports the rest readable again
            read_body(now);
        }
        if (state_ == ConnectionState::Reading && body_received() == held) return;  // nothing more now
    }
}

void HttpConnection::on_writable(HttpClock::time_point now) {
    if (state_ == ConnectionState::Reading && !interim_.empty())
        send_interim();
    else if (state_ == ConnectionState::Writing)
        write_some(now);
}

void HttpConnection::expire(HttpClock::time_point now) {
    switch (state_) {
        case ConnectionState::Reading:
            // A client that stops before its head is complete gets no answer; one that stops in its
            // body is told so, and not that it sent less than it declared: it may still be sending.
            if (!head_done_)
                close();
            else if (!body_granted_)
                send_away(now);
            else
                answer_error(HttpRequestError::RequestTimeout, now);
            return;
        case ConnectionState::Writing: {
            // Writability is reported only once a good part of the send buffer is free again, which a
            // slow reader may take longer than the stall limit to make: whether it took any byte since
            // is asked here, and its socket filled up again.
            write_some(now);
            if (state_ == ConnectionState::Writing && cut_off_time() <= now) cut_off();
            return;
        }
        case ConnectionState::Lingering:
            discard_input();  // what came since the last event: closing over it would reset the peer
            close();
            return;
        default: return;
    }
}

// Through the shared scratch, and no further than the head's end: a head sent a byte at a time holds
// a few bytes, not a receive chunk, and its body stays with the kernel until it is granted room.
void HttpConnection::read_head(HttpClock::time_point now) {
    const std::span<char> scratch = receive_scratch();
    const ssize_t seen = ::recv(fd_.get(), scratch.data(), kReceiveChunkBytes, MSG_PEEK);
    if (seen < 0 && (would_block(errno) || errno == EINTR)) return;
    if (seen <= 0) {
        close();
        return;
    }
    const std::size_t head_part = through_head_end(buffer_, {scratch.data(), static_cast<std::size_t>(seen)});
    const ssize_t got = ::recv(fd_.get(), scratch.data(), head_part, 0);
    if (got < 0 && (would_block(errno) || errno == EINTR)) return;
    if (got <= 0) {
        close();
        return;
    }
    buffer_.append(scratch.data(), static_cast<std::size_t>(got));
    idle_deadline_ = now + limits_.idle;
    HeadParse parsed = parse_request_head(buffer_, limits_.head, search_from_);
    if (auto* more = std::get_if<NeedMoreBytes>(&parsed)) {
        search_from_ = more->search_from;
    } else if (auto* refused = std::get_if<HttpRequestError>(&parsed)) {
        answer_error(*refused, now);
    } else {
        head_complete(std::move(std::get<ParsedHead>(parsed)), now);
    }
}

void HttpConnection::head_complete(ParsedHead head, HttpClock::time_point now) {
    head_ = std::move(head);
    head_done_ = true;
    parsed_head_bytes_ = parsed_bytes(head_.request);
    // Only the head was read: its body, however short, waits in the socket until it is granted room.
    release(buffer_);
    if (head_.content_length == 0) {
        state_ = ConnectionState::Ready;
        return;
    }
    idle_deadline_ = now + limits_.idle;
}

// Only a hang-up (or an error) is watched for while the body waits for room. A client that only
// ended its sending with the whole body sent is read and answered once granted; one that cannot
// complete its body any more is answered so now, freeing its slot and its place in the line.
void HttpConnection::notice_hang_up(HttpClock::time_point now) {
    // An event may have been reported before its body was parked (a step granted in the same turn):
    // only a hang-up seen now counts.
    pollfd watched{.fd = fd_.get(), .events = POLLRDHUP, .revents = 0};
    if (::poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
    int queued = 0;
    const std::uint64_t missing = head_.content_length - body_received();
    if (::ioctl(fd_.get(), FIONREAD, &queued) == 0 && static_cast<std::uint64_t>(std::max(queued, 0)) >= missing) {
        input_closed_ = true;
        return;
    }
    answer_error(HttpRequestError::TruncatedBody, now);
}

void HttpConnection::read_body(HttpClock::time_point now) {
    const std::uint64_t held = body_received();
    const std::uint64_t allowed = std::min(head_.content_length, granted_through_);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(allowed - held, kBodyChunkBytes));
    ssize_t got = 0;
    int error = 0;
    if (spool_) {
        // Through one buffer into the file: memory holds no part of a spooled body.
        const std::span<char> scratch = receive_scratch();
        got = ::recv(fd_.get(), scratch.data(), want, 0);
        error = errno;
        if (got > 0) {
            if (const int failed = spool_->append({scratch.data(), static_cast<std::size_t>(got)}); failed != 0) {
                storage_failed(System::errno_error("HttpServer: cannot write a spooled body", failed), now);
                return;
            }
        }
    } else {
        const auto in_memory = static_cast<std::size_t>(held);
        buffer_.resize(in_memory + want);
        got = ::recv(fd_.get(), buffer_.data() + in_memory, want, 0);
        error = errno;
        buffer_.resize(in_memory + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    if (got < 0 && (would_block(error) || error == EINTR)) return;
    if (got <= 0) {
        answer_error(HttpRequestError::TruncatedBody, now);  // its client ended it, or the connection broke
        return;
    }
    idle_deadline_ = now + limits_.idle;
    if (body_received() == head_.content_length) state_ = ConnectionState::Ready;
}

HttpRequest HttpConnection::take_request() {
    state_ = ConnectionState::Waiting;
    HttpRequest request = std::move(head_.request);
    request.body = std::move(buffer_);
    request.without_body = body_unread_;
    request.peer_address = peer_address_;
    release(buffer_);
    return request;
}

void HttpConnection::respond(HttpResponse response, HttpClock::time_point now) {
    if (state_ != ConnectionState::Waiting) return;
    start_writing(std::move(response), !head_.head_request, now);
}

void HttpConnection::refuse(HttpResponse response, HttpClock::time_point now) {
    if ((state_ != ConnectionState::Reading && state_ != ConnectionState::Ready) || !head_done_) return;
    start_writing(std::move(response), !head_.head_request, now);
}

void HttpConnection::leave_body_unread() noexcept {
    if ((state_ != ConnectionState::Reading && state_ != ConnectionState::Ready) || !head_done_ || body_granted_)
        return;
    body_unread_ = true;
    state_ = ConnectionState::Ready;
    cap_input();
}

void HttpConnection::turn_away(HttpResponse response, HttpClock::time_point now) {
    if (state_ != ConnectionState::Reading || head_done_) return;
    start_writing(std::move(response), true, now);
}

HttpResponse server_busy_answer() {
    HttpResponse busy = HttpResponse::error_json(503, "server_busy", "the server is busy; try again later");
    busy.headers.emplace("Retry-After", "1");
    return busy;
}

void HttpConnection::send_away(HttpClock::time_point now) { refuse(server_busy_answer(), now); }

void HttpConnection::refuse_for_room(HttpClock::time_point now) {
    if ((state_ != ConnectionState::Reading && state_ != ConnectionState::Ready) || !head_done_) return;
    storage_failed(
        System::errno_error("HttpServer: the disk has no room for it beside the reserve for small writes", ENOSPC),
        now);
}

void HttpConnection::answer_error(HttpRequestError error, HttpClock::time_point now) {
    // These answers come before the request was read whole: the rest is drained, not reset.
    start_writing(error_response(error, limits_.head.max_body_bytes), true, now);
}

void HttpConnection::start_writing(HttpResponse response, bool send_body, HttpClock::time_point now) {
    release(buffer_);
    // The answer is made: the head's fields are not needed any more, and stopped being counted when
    // it began. A refused request that drains its body for a while holds none of them meanwhile.
    head_.request = {};
    spool_.reset();                   // a body not handed on is not wanted any more
    out_head_ = std::move(interim_);  // a "100 Continue" begun must be completed first
    interim_ = {};
    out_head_ += finish_response_head(response);
    out_head_sent_ = 0;
    response_ = std::move(response);
    send_body_ = send_body && response_.body_size() > 0;
    body_sent_ = 0;
    last_progress_ = now;
    last_look_ = now;
    written_ = 0;
    delivered_ = 0;
    state_ = ConnectionState::Writing;
    write_some(now);
}

void HttpConnection::write_some(HttpClock::time_point now) {
    note_delivery(now);
    for (int turn = 0; turn < kTurnsPerEvent && state_ == ConnectionState::Writing; ++turn) {
        const long sent = send_next();
        if (sent < 0) {
            close();
            return;
        }
        if (sent == 0) return;
        written_ += static_cast<std::uint64_t>(sent);
        const bool head_done = out_head_sent_ == out_head_.size();
        if (head_done && (!send_body_ || body_sent_ == response_.body_size())) finish_writing(now);
    }
}

// What the socket took is not what the peer took: a growing send buffer takes bytes from a reader
// that reads nothing. The bytes the peer acknowledged are those written less those still queued.
bool HttpConnection::note_delivery(HttpClock::time_point now) {
    last_look_ = now;
    int queued = 0;
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) queued = 0;
    const std::uint64_t delivered = written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
    if (delivered <= delivered_) return false;
    delivered_ = delivered;
    last_progress_ = now;
    return true;
}

long HttpConnection::send_next() {
    const std::string_view head = std::string_view(out_head_).substr(out_head_sent_);
    const HttpFileBody* file = send_body_ && response_.file_body ? &*response_.file_body : nullptr;
    ssize_t sent = 0;
    if (!head.empty() && (!send_body_ || file)) {
        // A file body follows by sendfile; MSG_MORE keeps the head from leaving in a packet of its own.
        sent = ::send(fd_.get(), head.data(), head.size(), MSG_NOSIGNAL | (file ? MSG_MORE : 0));
        if (sent > 0) out_head_sent_ += static_cast<std::size_t>(sent);
    } else if (file) {
        auto offset = static_cast<off_t>(file->offset + body_sent_);
        const auto left = static_cast<std::size_t>(std::min<std::uint64_t>(file->length - body_sent_, kFileChunkBytes));
        sent = ::sendfile(fd_.get(), file->file->get(), &offset, left);
        // The file got shorter than the length already announced: the answer cannot be completed.
        if (sent == 0) return -1;
        if (sent > 0) body_sent_ += static_cast<std::uint64_t>(sent);
    } else {
        const std::string_view body = response_.memory_body().substr(body_sent_);
        iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = head.empty() ? &pieces[1] : pieces;
        message.msg_iovlen = head.empty() ? 1 : 2;
        sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (sent > 0) {
            const std::size_t from_head = std::min(head.size(), static_cast<std::size_t>(sent));
            out_head_sent_ += from_head;
            body_sent_ += static_cast<std::uint64_t>(sent) - from_head;
        }
    }
    if (sent >= 0) return static_cast<long>(sent);
    return would_block(errno) || errno == EINTR ? 0 : -1;
}

void HttpConnection::finish_writing(HttpClock::time_point now) {
    response_ = {};
    out_head_ = {};
    close_gracefully(now);
}

// The answer is with the kernel, which may still be sending its end: closing with input unread, or
// before input the peer still sends, would reset the connection and drop that end. So the sending
// side is shut (the peer reads the answer to its end) and input is drained until the peer closes, for
// a short while at most.
void HttpConnection::close_gracefully(HttpClock::time_point now) {
    ::shutdown(fd_.get(), SHUT_WR);
    if (input_closed_) {
        close();
        return;
    }
    state_ = ConnectionState::Lingering;
    idle_deadline_ = now + kLingerTime;
}

void HttpConnection::send_interim() {
    const ssize_t sent = ::send(fd_.get(), interim_.data(), interim_.size(), MSG_NOSIGNAL);
    if (sent > 0)
        interim_.erase(0, static_cast<std::size_t>(sent));
    else if (sent < 0 && !would_block(errno) && errno != EINTR)
        close();
}

// A bounded amount per call, so that a peer sending without end cannot hold the loop. The end of the
// input closes a lingering connection; a writing one goes on, as its peer may still read.
void HttpConnection::discard_input() noexcept {
    char scratch[kReceiveChunkBytes];
    for (int turn = 0; turn < kTurnsPerEvent && !input_closed_; ++turn) {
        const ssize_t got = ::recv(fd_.get(), scratch, sizeof scratch, 0);
        if (got < 0 && (would_block(errno) || errno == EINTR)) return;
        if (got < 0) {
            close();  // reset by the peer: nothing more can reach it
            return;
        }
        if (got == 0) input_closed_ = true;
    }
    if (input_closed_ && state_ == ConnectionState::Lingering) close();
}

void HttpConnection::cut_off() noexcept {
    if (state_ == ConnectionState::Writing) {
        linger reset{.l_onoff = 1, .l_linger = 0};
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (state_ == ConnectionState::Lingering) {
        discard_input();  // its answer is with the kernel, which delivers it after a close without unread input
    }
    close();
}

void HttpConnection::close() noexcept {
    fd_ = System::OwnedFd();
    release(buffer_);
    spool_.reset();
    response_ = {};
    state_ = ConnectionState::Closed;
}

}  // namespace Zarn::Build::Registry::Detail
