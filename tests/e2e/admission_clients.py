"""Clients of the admission cases (admission_*_test.sh): many loopback sockets kept going in one loop
beside requests from another address whose answers are timed. Every actor has step(now), called in
turn by run_for, and never blocks."""

import errno
import json
import resource
import selectors
import socket
import time

# What a non-blocking socket says while it is still connecting or has nothing to read yet.
NOT_YET = (errno.EAGAIN, errno.EINPROGRESS, errno.ENOTCONN, errno.EINTR)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, wanted)), hard))


def connecting(port, address, rcvbuf=None):
    """A non-blocking socket from `address`, connecting to the registry."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def run_for(seconds, *actors, until=lambda: False):
    """Steps every actor in turn for `seconds`, or until `until()`."""
    began = time.monotonic()
    while time.monotonic() - began < seconds and not until():
        for actor in actors:
            actor.step(time.monotonic())
        time.sleep(0.005)


class Probe:
    """`count` requests from `address`, one every `spacing` s, each read to its end within `within` s;
    with `one_at_a_time`, the next only once the last has ended and a second more has passed, as a
    person waits for an answer before asking again; with `rate`, each sent at that many bytes a second."""

    def __init__(self, port, address, request, count, spacing, within, one_at_a_time=False, rate=None):
        self.port, self.address, self.request = port, address, request
        self.count, self.spacing, self.within = count, spacing, within
        self.one_at_a_time, self.rate = one_at_a_time, rate
        self.pending, self.ended, self.next = [], [], 0.0

    def step(self, now):
        waiting = self.one_at_a_time and self.pending
        if len(self.ended) + len(self.pending) < self.count and now >= self.next and not waiting:
            self.pending.append([connecting(self.port, self.address), now, b"", 0])
            self.next = now + self.spacing
        for entry in list(self.pending):
            s, began, _, sent = entry
            try:
                due = len(self.request) if self.rate is None else int(self.rate * (now - began))
                if sent < min(due, len(self.request)):
                    # A request larger than the socket takes at once goes out over several steps.
                    entry[3] += s.send(self.request[sent : min(due, sent + 262144)])
                chunk = s.recv(65536)
                if chunk:
                    entry[2] += chunk
                    continue
            except OSError as error:
                if error.errno in NOT_YET and now - began < self.within:
                    continue
            s.close()
            self.pending.remove(entry)
            self.ended.append((entry[2], now - began))
            if self.one_at_a_time:
                self.next = max(self.next, now + 1.1)

    def done(self):
        return len(self.ended) == self.count

    def summary(self):
        return ", ".join("%s %.2f s" % (answer[9:12].decode() or "none", took) for answer, took in self.ended)

    def all_answered(self, status=b"200"):
        """Every request ended, each answered `status` within its time."""
        return self.done() and all(
            answer.startswith(b"HTTP/1.1 " + status) and took < self.within for answer, took in self.ended)


def login_request(username, password, cookie=None):
    body = json.dumps({"username": username, "password": password}).encode()
    cookie_line = b"Cookie: %s\r\n" % cookie.encode() if cookie else b""
    return (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n%s" % (cookie_line, len(body), body))


def fresh_address(index):
    """The `index`th of the loopback addresses no other client of the cases uses (127.10.0.1 on)."""
    return "127.%d.%d.%d" % (10 + index // 62500, index // 250 % 250, 1 + index % 250)


def health_probe(port, count=10, spacing=0.5, within=10.0, address="127.0.0.2"):
    return Probe(port, address, b"GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\n\r\n", count, spacing, within)


class Answered:
    """Connections whose answers are counted by status in `answers` as each one ends."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.answers = {}

    def read(self, s, state):
        """Takes what came on `s` (its answer so far in state[1]); True once it ended, counted and closed."""
        try:
            chunk = s.recv(4096)
            if chunk:
                state[1] += chunk
                return False
        except OSError as error:
            if error.errno in NOT_YET:
                return False
        self.end(s, state)
        return True

    def end(self, s, state):
        status = state[1][9:12].decode() or "none"
        self.answers[status] = self.answers.get(status, 0) + 1
        self.selector.unregister(s)
        s.close()

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector = selectors.DefaultSelector()


class Repeaters(Answered):
    """One request at a time from every address, `request(address)` each time: the next `gap` s after
    the last is answered. `answers` counts the statuses they got."""

    def __init__(self, port, addresses, request, gap=0.0):
        super().__init__()
        self.port, self.request, self.gap = port, request, gap
        self.due = {address: 0.0 for address in addresses}

    def step(self, now):
        for address, due in list(self.due.items()):
            if due <= now:
                del self.due[address]
                self.open(address)
        self.take_answers(now)

    def open(self, address):
        self.selector.register(connecting(self.port, address), selectors.EVENT_WRITE, [address, b""])

    def take_answers(self, now):
        if not self.selector.get_map():
            return
        for key, events in self.selector.select(timeout=0):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(self.request(state[0]))
                    self.selector.modify(s, selectors.EVENT_READ, state)
                    continue
                except OSError as error:
                    if error.errno in NOT_YET:
                        continue
                self.end(s, state)
                self.ended(state[0], now)
            elif self.read(s, state):
                self.ended(state[0], now)

    def ended(self, address, now):
        self.due[address] = now + self.gap


class FreshAddresses(Repeaters):
    """`inflight` requests at once, each from a loopback address never used before (127.10.0.1 on), the
    next as soon as one is answered, `most` in all."""

    def __init__(self, port, request, inflight, most=50000):
        super().__init__(port, [], lambda address: request)
        self.inflight, self.most, self.opened = inflight, most, 0

    def step(self, now):
        while len(self.selector.get_map()) < self.inflight and self.opened < self.most:
            self.open(fresh_address(self.opened))
            self.opened += 1
        self.take_answers(now)

    def ended(self, address, now):
        pass  # the next comes from a new address


class SlowReaders:
    """`readers` downloads of `path` from each address, each read at its own rate (bytes a second),
    a new one for each that ends."""

    def __init__(self, port, addresses, readers, path, rate_of):
        self.port = port
        self.request = b"GET %s HTTP/1.1\r\nHost: e2e\r\n\r\n" % path.encode()
        self.selector = selectors.DefaultSelector()
        self.second = 0.0
        for a, address in enumerate(addresses):
            for r in range(readers):
                self.open(address, rate_of(a * readers + r))

    def open(self, address, rate):
        s = connecting(self.port, address, rcvbuf=16384)
        # its address, its rate, what it may still take this second, whether its request went out
        self.selector.register(s, selectors.EVENT_WRITE, [address, rate, rate, False])

    def step(self, now):
        if now - self.second >= 1:
            self.second = now
            for key in self.selector.get_map().values():
                key.data[2] = key.data[1]
        for key, _ in self.selector.select(timeout=0):
            s, state = key.fileobj, key.data
            if not state[3]:
                try:
                    s.send(self.request)
                    state[3] = True
                    self.selector.modify(s, selectors.EVENT_READ, state)
                except OSError as error:
                    if error.errno not in NOT_YET:
                        self.reopen(s, state)
                continue
            if state[2] <= 0:
                continue
            try:
                chunk = s.recv(min(state[2], 65536))
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
                chunk = b""
            state[2] -= len(chunk)
            if not chunk:
                self.reopen(s, state)

    def reopen(self, s, state):
        self.selector.unregister(s)
        s.close()
        self.open(state[0], state[1])


class SilentFlood:
    """Connections from `address` that send nothing, each kept until the registry closes it: the first
    `spaced` one every `gap` s, then `rate` a second, at most `most` open at once."""

    def __init__(self, port, address, spaced=64, gap=0.05, rate=100, most=4000):
        self.port, self.address, self.spaced, self.gap, self.rate, self.most = port, address, spaced, gap, rate, most
        self.selector = selectors.DefaultSelector()
        self.began, self.opened, self.closed = None, 0, 0

    def step(self, now):
        if self.began is None:
            self.began = now
        while len(self.selector.get_map()) < self.most and now >= self.due(self.opened):
            s = connecting(self.port, self.address)
            self.selector.register(s, selectors.EVENT_READ)
            self.opened += 1
        for key, _ in self.selector.select(timeout=0):
            try:
                if key.fileobj.recv(4096):
                    continue  # an answer before the close
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
            self.selector.unregister(key.fileobj)
            key.fileobj.close()
            self.closed += 1

    def due(self, index):
        if index < self.spaced:
            return self.began + index * self.gap
        return self.began + self.spaced * self.gap + (index - self.spaced) / self.rate

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector = selectors.DefaultSelector()


def tcp_closed(s):
    """Whether the registry has ended the connection, seen without reading what waits in the socket."""
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != 1  # not TCP_ESTABLISHED
    except OSError:
        return True


class UnreadDownloads:
    """One download of `path` from each address that reads the first 64 bytes of its answer and no
    more, opened again once the registry ends it."""

    def __init__(self, port, addresses, path):
        self.port = port
        self.request = b"GET %s HTTP/1.1\r\nHost: e2e\r\n\r\n" % path.encode()
        self.held = {}  # address -> [socket, bytes read, whether the request went out]
        self.later = []  # (when, address): opened again a second after the registry ended it
        self.reopened = 0
        for address in addresses:
            self.held[address] = [connecting(port, address, rcvbuf=4096), b"", False]

    def step(self, now):
        for when, address in [entry for entry in self.later if entry[0] <= now]:
            self.later.remove((when, address))
            self.held[address] = [connecting(self.port, address, rcvbuf=4096), b"", False]
        for address, state in list(self.held.items()):
            s = state[0]
            try:
                if not state[2]:
                    s.send(self.request)
                    state[2] = True
                if len(state[1]) < 64:
                    chunk = s.recv(64 - len(state[1]))
                    state[1] += chunk
                    if chunk:
                        continue
                elif not tcp_closed(s):
                    continue
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
            s.close()
            self.reopened += 1
            del self.held[address]
            self.later.append((now + 1.0, address))

    def holding(self):
        """How many have their first 64 bytes and hold on."""
        return sum(len(state[1]) >= 64 for state in self.held.values())


class Trickles:
    """`each` requests from every address that send `head` and then one byte of `drip` every
    `interval` s (never all the head declares); one that the registry answers or ends is opened
    again a second later. `answers` counts the statuses they got."""

    def __init__(self, port, addresses, each, head, drip, interval):
        self.port, self.head, self.drip, self.interval = port, head, drip, interval
        self.selector = selectors.DefaultSelector()
        self.answers = {}
        self.later = []  # (when, address)
        for address in addresses:
            for _ in range(each):
                self.open(address)

    def open(self, address):
        # its address, bytes received, bytes of the head and drip sent, when the next byte is due
        self.selector.register(connecting(self.port, address), selectors.EVENT_READ | selectors.EVENT_WRITE,
                               [address, b"", 0, 0.0])

    def step(self, now):
        for when, address in [entry for entry in self.later if entry[0] <= now]:
            self.later.remove((when, address))
            self.open(address)
        for key in list(self.selector.get_map().values()):
            s, state = key.fileobj, key.data
            try:
                if state[2] == 0:
                    state[2] = s.send(self.head)  # a head of a few hundred bytes goes out at once
                    state[3] = now + self.interval
                    continue
                if state[2] - len(self.head) < len(self.drip) and now >= state[3]:
                    at = state[2] - len(self.head)
                    state[2] += s.send(self.drip[at : at + 1])
                    state[3] = now + self.interval
                chunk = s.recv(4096)
                if chunk:
                    state[1] += chunk
                    continue
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
            status = state[1][9:12].decode() or "none"
            self.answers[status] = self.answers.get(status, 0) + 1
            self.selector.unregister(s)
            s.close()
            self.later.append((now + 1.0, state[0]))

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector = selectors.DefaultSelector()


class FreshTrickles(Answered):
    """`inflight` requests at once, each from a loopback address never used before, that send
    `head_of(n)` (the nth request's head) and then `piece` every `interval` s, never all the head
    declares; one that the registry answers or ends is replaced at once from a new address, `most`
    in all. `answers` counts the statuses they got."""

    def __init__(self, port, head_of, piece, interval, inflight, most=20000):
        super().__init__()
        self.port, self.head_of, self.piece, self.interval = port, head_of, piece, interval
        self.inflight, self.most, self.opened, self.next = inflight, most, 0, 0.0

    def step(self, now):
        while len(self.selector.get_map()) < self.inflight and self.opened < self.most:
            # what is left of its head to send, what it was answered so far
            self.selector.register(connecting(self.port, fresh_address(self.opened)), selectors.EVENT_READ,
                                   [self.head_of(self.opened), b""])
            self.opened += 1
        if now >= self.next:
            self.next = now + self.interval
            for key in list(self.selector.get_map().values()):
                try:
                    if key.data[0]:
                        key.data[0] = key.data[0][key.fileobj.send(key.data[0]) :]
                    else:
                        key.fileobj.send(self.piece)
                except OSError:
                    pass  # still connecting, its buffers are full, or it was answered: seen below
        for key, _ in self.selector.select(timeout=0):
            self.read(key.fileobj, key.data)
