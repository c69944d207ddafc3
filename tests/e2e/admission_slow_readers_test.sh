# At a descriptor limit of 1024 (298 connection slots, 64 to one address): five addresses each keep
# 64 downloads read at 9 to 10 KB/s (above any rate floor a reader could be held to), more than
# every slot. Health requests from another address are still each answered 200 within seconds: an
# address waiting for a slot takes one from the address that holds the most. READER_ADDRESSES sets
# the number of reading addresses (5 by default; 1 leaves room, as a check of the case itself).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

# The registry raises its descriptor limit to the hard one: both are lowered, for the registry alone.
limited="$(new_dir)/qel-registry"
printf '#!/usr/bin/env bash\nulimit -n 1024\nexec %q "$@"\n' "$BIN" >"$limited"
chmod 0755 "$limited"
BIN="$limited" start_with_publisher
publish_demo 16777216

python3 - "$PORT" <<'PY' || fail "another address's health requests were held up by slow readers"
import errno, os, resource, selectors, socket, sys, time

port = int(sys.argv[1])
READERS, HEALTH, EACH_WITHIN = 64, 10, 15.0
ADDRESSES = int(os.environ.get("READER_ADDRESSES", 5))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2048)), hard))
DOWNLOAD = b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n"
HEALTH_REQUEST = b"GET /api/v1/health HTTP/1.1\r\n\r\n"
selector = selectors.DefaultSelector()


def reader(address, rate):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    # its address, its rate, bytes it may still take this second, whether its request went out
    selector.register(s, selectors.EVENT_WRITE, [address, rate, rate, False])


for a in range(ADDRESSES):
    for r in range(READERS):
        reader("127.0.0.%d" % (10 + a), 9000 + (a * READERS + r) % 11 * 100)


def read_for(seconds, health=None):
    """Keeps the readers reading at their rates (a new one for each that ends) for `seconds`."""
    began = second = time.monotonic()
    while time.monotonic() - began < seconds and not (health and health.done()):
        if time.monotonic() - second >= 1:
            second = time.monotonic()
            for key in selector.get_map().values():
                key.data[2] = key.data[1]
        for key, events in selector.select(timeout=0.05):
            s, state = key.fileobj, key.data
            if not state[3]:
                try:
                    s.send(DOWNLOAD)
                    state[3] = True
                    selector.modify(s, selectors.EVENT_READ, state)
                except OSError:
                    pass
                continue
            if state[2] <= 0:
                continue
            try:
                chunk = s.recv(min(state[2], 65536))
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            state[2] -= len(chunk)
            if not chunk:
                selector.unregister(s)
                s.close()
                reader(state[0], state[1])
        if health:
            health.step()


class Health:
    """Health requests from another address, one every 0.5 s, each read within EACH_WITHIN s."""

    def __init__(self):
        self.pending, self.took, self.started = [], [], 0
        self.next = time.monotonic()

    def step(self):
        now = time.monotonic()
        if self.started < HEALTH and now >= self.next:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.pending.append([s, now, b"", False])
            self.started += 1
            self.next = now + 0.5
        for entry in list(self.pending):
            s, began, got, sent = entry
            try:
                if not sent:
                    s.send(HEALTH_REQUEST)
                    entry[3] = True
                chunk = s.recv(65536)
                if chunk:
                    entry[2] += chunk
                    continue
            except OSError as error:
                # Still connecting, or no answer yet.
                if error.errno in (errno.EAGAIN, errno.ENOTCONN, errno.EINTR) and now - began < EACH_WITHIN:
                    continue
            s.close()
            self.pending.remove(entry)
            self.took.append((entry[2][:12], now - began))

    def done(self):
        return self.started == HEALTH and not self.pending


read_for(8)  # the readers have taken every slot (and hold them as long as they read)
health = Health()
read_for(60, health)
print("health beside %d slow readers: %s" % (ADDRESSES * READERS, ["%s %.2f s" % (a.decode(), t) for a, t in health.took]))
assert health.done(), "not every health request ended"
assert all(answer == b"HTTP/1.1 200" and took < EACH_WITHIN for answer, took in health.took), "held up"
PY
stop_registry
