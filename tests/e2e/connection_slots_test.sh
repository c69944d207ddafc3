# One address holding 450 trickling connections (a byte a second each, reconnecting whenever one is
# closed) takes only its own share of the connection table: health requests from another address
# are answered within 1 s all along.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
start_registry "$dir"

python3 - "$PORT" <<'PY' || fail "health from another address was held up"
import resource, selectors, socket, sys, time

port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
HELD = 450
HEAD = b"GET /api/v1/health HTTP/1.1\r\nHost: slow\r\nX-Pad: " + b"a" * 4096

selector = selectors.DefaultSelector()
sent = {}  # socket -> bytes of HEAD sent so far
reconnects = 0


def trickler():
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    selector.register(s, selectors.EVENT_READ)
    sent[s] = 0
    return s


def drop(s):
    selector.unregister(s)
    del sent[s]
    s.close()


def health_from_other_address():
    began = time.monotonic()
    probe = socket.socket()
    probe.bind(("127.0.0.2", 0))
    probe.settimeout(10)
    probe.connect(("127.0.0.1", port))
    probe.sendall(b"GET /api/v1/health HTTP/1.1\r\n\r\n")
    answer = b""
    while True:
        chunk = probe.recv(65536)
        if not chunk:
            break
        answer += chunk
    probe.close()
    return answer, time.monotonic() - began


for _ in range(HELD):
    trickler()
checks = []
began = time.monotonic()
next_byte = began
next_check = began + 2
while len(checks) < 6 and time.monotonic() - began < 60:
    now = time.monotonic()
    if now >= next_byte:
        for s in list(sent):
            try:
                s.send(HEAD[sent[s] : sent[s] + 1])
                sent[s] += 1
            except OSError:
                pass  # not connected yet or already closed: seen below
        next_byte = now + 1
    if now >= next_check:
        answer, seconds = health_from_other_address()
        assert answer.startswith(b"HTTP/1.1 200 "), answer[:80]
        checks.append((seconds, reconnects))
        next_check = time.monotonic() + 1
    # A closed connection is replaced at once, so the table keeps being pressed.
    for key, _ in selector.select(timeout=0.05):
        try:
            gone = key.fileobj.recv(4096) == b""
        except BlockingIOError:
            gone = False
        except OSError:
            gone = True
        if gone and reconnects < 200000:
            drop(key.fileobj)
            trickler()
            reconnects += 1
print("health answered in " + ", ".join("%.3f s (after %d reconnections)" % check for check in checks))
assert len(checks) == 6, "only %d health checks" % len(checks)
slowest = max(seconds for seconds, _ in checks)
assert slowest < 1.0, "a health request from another address took %.3f s" % slowest
PY
stop_registry
