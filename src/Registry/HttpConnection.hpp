// HttpConnection: one non-blocking server connection, from reading its request to writing its answer.
//
// The server's I/O loop owns the connections and drives them by readiness:
//   HttpConnection connection(std::move(fd), peer, limits, now);
//   connection.on_readable(now);                 // until state() is Ready
//   queue(connection.take_request());            // Waiting while the handler runs
//   connection.respond(handler_answer, now);     // Writing, then Lingering or Closed
// A body longer than kSpoolThresholdBytes goes to a file of the limits' spool (when there is one) as
// it arrives, and hashed on the way; the owner hands it on with the request (take_spooled_body) for
// the handler to load, or to keep as its file (an upload).
//   if (now >= connection.deadline()) connection.expire(now);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Registry/Admission.hpp"
#include "Registry/BodySpool.hpp"
#include "Zarn/Build/Http/HttpSocket.hpp"
#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry::Detail {

using HttpClock = std::chrono::steady_clock;

struct ConnectionLimits {
    HeadLimits head;
    // A request whose head or body brings no byte for this long is given up: its client has
    // stopped (a head is closed, a body answered 408). There is no deadline for the whole request:
    // a body that keeps moving is read to its end, however slowly, and whether its slot is wanted
    // by another address is for Admission to decide.
    std::chrono::milliseconds idle{10000};
    // An answer is cut when its peer has acknowledged no byte for `send_pause`, whether or not others
    // wait for its slot (while they do, the owner cuts it sooner by the room's rules). What the peer
    // acknowledged is looked at every `send_look`, as writability alone may not show it.
    std::chrono::milliseconds send_pause{600000};
    std::chrono::milliseconds send_look{10000};
    // The kernel's send buffer of each connection (0: the system's own, which grows to megabytes):
    // what a reader that takes nothing can make the kernel hold for it.
    int send_buffer_bytes = 0;
    // Where bodies longer than kSpoolThresholdBytes are kept while they arrive; none: in memory.
    // Used by the I/O thread only, and outlives every connection.
    BodySpool* body_spool = nullptr;
};

enum class ConnectionState : std::uint8_t {
    Reading,    // receiving head and body (and sending a pending "100 Continue")
    Ready,      // a complete request waits to be taken for the handler
    Waiting,    // the handler has the request; nothing to do until respond()
    Writing,    // sending the answer, and discarding what the peer sends meanwhile
    Lingering,  // answer sent and the sending side shut: discarding input until the peer closes
    Closed,     // done; the owner drops the connection
};

// The one 503 "server_busy" answer, with "Retry-After", of a request the server has no room for.
[[nodiscard]] HttpResponse server_busy_answer();

// What the kernel may hold of a socket's input while the server does not read it (a connection
// waiting for its slot, a body waiting for room): left alone, every such socket holds a whole
// autotuned window (over 120 KiB on loopback). The cap comes after accept, never on the listener: a
// listener's small buffer would fix a small window scale at the handshake, for good.
void cap_receive_buffer(int fd) noexcept;
// Room again for a body that is to be read at speed. Capping locked the buffer's autotuning, which
// nothing unlocks, so it gets a fixed buffer as large as the system allows, and its window clamp,
// which shrank with the cap and does not grow back by itself, follows.
void restore_receive_buffer(int fd) noexcept;

class HttpConnection {
  public:
    HttpConnection(System::OwnedFd fd, std::string peer_address, const ConnectionLimits& limits,
                   HttpClock::time_point now);
    HttpConnection(HttpConnection&&) noexcept = default;
    HttpConnection& operator=(HttpConnection&&) noexcept = default;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] ConnectionState state() const noexcept { return state_; }
    // Still before the end of its request head: the only state in which a full server may drop it.
    [[nodiscard]] bool awaiting_head() const noexcept { return state_ == ConnectionState::Reading && !head_done_; }
    // Past its head and still reading (or waiting for room to read) its body.
    [[nodiscard]] bool reading_body() const noexcept { return state_ == ConnectionState::Reading && head_done_; }
    // Writing its answer, and the answer bytes its reader has acknowledged so far.
    [[nodiscard]] bool sending() const noexcept { return state_ == ConnectionState::Writing; }
    [[nodiscard]] std::uint64_t answer_delivered() const noexcept { return delivered_; }
    // Body bytes received since its storage was granted; none before the grant.
    [[nodiscard]] std::optional<std::uint64_t> body_received_since_grant() const noexcept;
    // Body bytes received so far, in memory or spooled.
    [[nodiscard]] std::uint64_t body_received() const noexcept { return spool_ ? spool_->size() : buffer_.size(); }
    // The memory its request head holds: while it arrives, its buffer's capacity; once complete, what
    // the parsed head holds until it is answered.
    [[nodiscard]] std::uint64_t head_bytes_held() const noexcept;
    // The memory its request buffer holds: a head arriving, or a body read into memory; none once
    // its request is taken or answered.
    [[nodiscard]] std::uint64_t buffer_bytes_held() const noexcept;
    // Its body waits in the socket for room to be read into: its first grant, or its next step.
    [[nodiscard]] bool parked() const noexcept { return wanted_body_bytes() > 0 || body_stopped(); }
    // The complete head of a request, and the body length it declares.
    [[nodiscard]] const HttpRequest& head_request() const noexcept { return head_.request; }
    [[nodiscard]] std::uint64_t declared_body_bytes() const noexcept { return head_.content_length; }
    // The epoll events the state waits for; 0 while the connection needs nothing from its socket.
    [[nodiscard]] std::uint32_t wanted_events() const noexcept;
    // When expire() must be called; time_point::max() when the state has no deadline.
    [[nodiscard]] HttpClock::time_point deadline() const noexcept;

    // Body bytes this connection asks to buffer before reading its body; 0 when it asks nothing.
    // Bodies are read only within the grant, so that many uploads at once stay within a bound.
    [[nodiscard]] std::uint64_t wanted_body_bytes() const noexcept;
    // Its body may be read up to `through` bytes from its start (each grant raises it). What its
    // socket holds already is read at once (`Now`), or left to the next readiness a level-triggered
    // event loop reports (`Later`): a turn granting many bodies reads only the first few at once, so
    // that it stays short for every other connection.
    enum class GrantedRead : std::uint8_t { Now, Later };
    void grant_body_bytes(std::uint64_t through, HttpClock::time_point now, GrantedRead read = GrantedRead::Now);
    // Its body has used its grants up and waits for the next: its socket is not read meanwhile.
    [[nodiscard]] bool body_stopped() const noexcept;
    // Its input is not read for a while: the kernel holds little of it until the body's next grant.
    void cap_input() noexcept;
    // Answers from the head alone, before the body is read (or before a request that came whole is
    // taken): the unread rest is drained, not reset.
    void refuse(HttpResponse response, HttpClock::time_point now);
    // Its request goes to the handler without its body (Reading or Ready -> Ready), which is never
    // invited nor read; the kernel holds little of it until the answer drains it.
    void leave_body_unread() noexcept;
    // Answers before any of the request is read (a connection that gave its waiting place up): what
    // it sends is drained until it closes, for a short while, not reset.
    void turn_away(HttpResponse response, HttpClock::time_point now);
    // Refuses a request whose head is complete and whose body waits for room or is being read:
    // 503 "server_busy" with "Retry-After", as its client cannot be blamed for a body the server did
    // not keep; what it read or spooled of it is dropped, the rest drained.
    void send_away(HttpClock::time_point now);
    // The disk has no room for its body, and nothing held could make some: answered, drained and
    // logged as a storage failure (500 "storage_error").
    void refuse_for_room(HttpClock::time_point now);

    void on_readable(HttpClock::time_point now);
    void on_writable(HttpClock::time_point now);
    // The deadline passed: a head that stopped is dropped, a body that stopped answered 408; a
    // writing connection looks at what its peer has taken since and is cut off when the peer paused
    // too long.
    void expire(HttpClock::time_point now);

    // Ready -> Waiting: the complete request (the peer address filled in). A spooled body is not in
    // it: take_spooled_body() hands that on.
    [[nodiscard]] HttpRequest take_request();
    // The file of the request's body, when it was spooled; taken once, after take_request().
    [[nodiscard]] std::optional<SpooledBody> take_spooled_body() noexcept {
        return std::exchange(spool_, std::nullopt);
    }
    // Waiting -> Writing: sends what it can of `response` at once; the grant is returned by then.
    void respond(HttpResponse response, HttpClock::time_point now);
    // Looks at what the peer of a writing connection has acknowledged: true when it took more since.
    bool note_delivery(HttpClock::time_point now);
    // Closes the socket at once (a stopping server).
    void close() noexcept;
    // Closes the socket at once, an answer being written by a reset: what the kernel still holds for
    // this reader is dropped now instead of being kept, and retried, for a peer that does not read. A
    // lingering connection's input is drained first, so that the kernel still delivers its answer.
    void cut_off() noexcept;

  private:
    void read_head(HttpClock::time_point now);
    void read_body(HttpClock::time_point now);
    // Where the granted body goes: a spool file for a long one when there is a spool, else memory.
    // False when the spool failed, and the request was answered for it.
    bool place_body(HttpClock::time_point now);
    // The spool could not take the body: the server's failure, answered 500 "storage_error" and logged.
    void storage_failed(const Result::Error& cause, HttpClock::time_point now);
    void head_complete(ParsedHead head, HttpClock::time_point now);
    void notice_hang_up(HttpClock::time_point now);
    void answer_error(HttpRequestError error, HttpClock::time_point now);
    void start_writing(HttpResponse response, bool send_body, HttpClock::time_point now);
    void write_some(HttpClock::time_point now);
    // When a writing connection is cut off unless its peer is seen to take more before then.
    [[nodiscard]] HttpClock::time_point cut_off_time() const noexcept;
    // One send of whatever is next; bytes sent, 0 for "try later", -1 when the connection broke.
    [[nodiscard]] long send_next();
    void finish_writing(HttpClock::time_point now);
    void send_interim();
    void discard_input() noexcept;
    void close_gracefully(HttpClock::time_point now);

    System::OwnedFd fd_;
    std::string peer_address_;
    ConnectionLimits limits_;
    ConnectionState state_ = ConnectionState::Reading;

    HttpClock::time_point idle_deadline_;

    std::string buffer_;  // head bytes, then the body unless it is spooled
    std::optional<SpooledBody> spool_;
    bool input_closed_ = false;  // the peer ended what it sends
    std::size_t search_from_ = 0;
    bool head_done_ = false;
    ParsedHead head_;
    bool body_granted_ = false;
    bool body_unread_ = false;           // leave_body_unread()
    std::uint64_t granted_through_ = 0;  // body bytes it may have read
    bool input_capped_ = false;          // its receive buffer is capped (cap_receive_buffer)
    std::uint64_t parsed_head_bytes_ = 0;
    std::size_t held_at_grant_ = 0;  // body bytes that came with the head
    std::string interim_;            // unsent rest of "100 Continue"

    std::string out_head_;
    std::size_t out_head_sent_ = 0;
    HttpResponse response_;
    bool send_body_ = false;
    std::uint64_t body_sent_ = 0;
    HttpClock::time_point last_progress_;  // when the peer was last seen to have acknowledged more
    HttpClock::time_point last_look_;      // when that was last looked at
    std::uint64_t written_ = 0;            // answer bytes handed to the socket
    std::uint64_t delivered_ = 0;          // of those, acknowledged by the peer
};

}  // namespace Zarn::Build::Registry::Detail
