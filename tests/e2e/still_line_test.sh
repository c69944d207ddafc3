# At a descriptor limit of 1024 (298 connection slots, as many waiting places, 64 slots to one
# address): one address holds its 64 slots with downloads it never reads and fills every waiting
# place with prompt requests, more of them waiting in the listen backlog. Its waiters cannot move:
# once they have waited five graces (5 s) the backlog is taken, those beyond the places are answered
# 503, and 40 health requests from another address are all answered within seconds (nothing that
# address does moves a clock for the other).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

limited="$(descriptor_limited 1024)"
BIN="$limited" start_with_publisher
publish_demo 16777216

python3 - "$PORT" <<'PY' || fail "another address's way in was held up"
import resource, selectors, socket, sys, time

port = int(sys.argv[1])
SHARE, PLACES, EXTRA, OTHERS = 64, 298, 32, 40
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2048)), hard))
DOWNLOAD = b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n"
HEALTH = b"GET /api/v1/health HTTP/1.1\r\n\r\n"


def connect(source="127.0.0.1", rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def answers(sockets, limit):
    """Reads every socket to its end, within `limit` seconds; returns the answers and the time taken."""
    began = time.monotonic()
    selector = selectors.DefaultSelector()
    got = {}
    for s in sockets:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        got[s] = b""
    open_ = len(sockets)
    while open_ and time.monotonic() - began < limit:
        for key, _ in selector.select(timeout=0.5):
            try:
                chunk = key.fileobj.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                got[key.fileobj] += chunk
            else:
                selector.unregister(key.fileobj)
                open_ -= 1
    return [got[s] for s in sockets], time.monotonic() - began


# The downloads hold the address's share of slots: each has begun, and is not read further.
holders = []
for _ in range(SHARE):
    s = connect(rcvbuf=4096)
    s.sendall(DOWNLOAD)
    assert s.recv(1, socket.MSG_PEEK), "a download did not begin"
    holders.append(s)

# Prompt requests from the same address fill the waiting places; those beyond stay in the backlog
# until the waiters may give their places up, and are then answered busy at once.
waiting = []
for _ in range(PLACES + EXTRA):
    s = connect()
    s.sendall(HEALTH)
    waiting.append(s)
refused, seconds = answers(waiting[PLACES:], 30)
statuses = sorted(set(answer[:12] for answer in refused))
print("%d beyond the places answered in %.2f s: %s" % (EXTRA, seconds, statuses))
assert statuses == [b"HTTP/1.1 503"], statuses

others = []
for _ in range(OTHERS):
    s = connect("127.0.0.2")
    s.sendall(HEALTH)
    others.append(s)
health, seconds = answers(others, 30)
print("%d health requests from another address answered in %.2f s" % (OTHERS, seconds))
assert all(answer.startswith(b"HTTP/1.1 200 ") for answer in health), [a[:12] for a in health]
assert seconds < 5, "40 health requests from another address took %.2f s" % seconds
PY
stop_registry
