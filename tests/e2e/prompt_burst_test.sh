# A burst of connections opened at once from one address, each sending its request at once, is
# answered in full: connections beyond the table or the address's share wait for a slot instead of
# being closed. BURST sets the number of connections (1000 by default).
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
start_registry "$dir"

python3 - "$PORT" "${BURST:-1000}" <<'PY' || fail "a prompt request went unanswered"
import resource, selectors, socket, sys, time

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
REQUEST = b"GET /api/v1/health HTTP/1.1\r\nHost: burst\r\n\r\n"

selector = selectors.DefaultSelector()
pending = {}  # socket -> bytes received, once its request is sent
unsent = set()
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    unsent.add(s)
    selector.register(s, selectors.EVENT_WRITE)

answered = closed_early = 0
began = time.monotonic()
while (unsent or pending) and time.monotonic() - began < 120:
    for key, _ in selector.select(timeout=1):
        s = key.fileobj
        if s in unsent:
            unsent.discard(s)
            try:
                s.send(REQUEST)
            except OSError:
                closed_early += 1
                selector.unregister(s)
                s.close()
                continue
            pending[s] = b""
            selector.modify(s, selectors.EVENT_READ)
            continue
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            chunk = b""
        if chunk:
            pending[s] += chunk
            continue
        if pending.pop(s).startswith(b"HTTP/1.1 200 "):
            answered += 1
        else:
            closed_early += 1
        selector.unregister(s)
        s.close()
seconds = time.monotonic() - began
print("answered %d of %d in %.2f s (%d closed without answer, %d still open)"
      % (answered, count, seconds, closed_early, len(unsent) + len(pending)))
assert answered == count
PY
stop_registry
