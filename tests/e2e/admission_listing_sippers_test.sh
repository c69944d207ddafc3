# Queue listings held open by readers that sip them do not keep another worker's listing out: one
# caller takes four listings of a changing queue of 500,000 keys (32 MiB each; a lease before each
# and after the last, so that each is another text) and reads 64 KiB of each, then nothing; another
# caller's listing is then answered 200, whole, within seconds (a holder that reads slower than
# others gives way, and one caller's listings hold at most its share of what listings may hold); the
# other worker retries a 503 after a second, as workers do.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user bob publisher
WORKER="$(token_of bob '["read","publish"]')"
[ "$WORKER" != null ] || fail "no token for the other worker"

python3 - "$PORT" "$PUB" "$WORKER" <<'PY' || fail "sipped listings kept another worker's listing out"
import json, socket, sys, time

port, sipper, worker = int(sys.argv[1]), sys.argv[2], sys.argv[3]
KEYS, SIPPED, WITHIN = 500_000, 4, 30.0


def request(method, path, token, body=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def call(method, path, token, body=b"", address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        s.settimeout(120)
        s.connect(("127.0.0.1", port))
        s.sendall(request(method, path, token, body))
        chunks = []
        while chunk := s.recv(1 << 20):
            chunks.append(chunk)
    head, _, payload = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), payload


def lease():
    status, body = call("POST", "/api/v1/queue/lease", sipper, b'{"lease_seconds":3600}')
    assert status == 200, "lease answered %d: %r" % (status, body[:200])


keys = json.dumps({"action_keys": ["%064x" % i for i in range(KEYS)]}, separators=(",", ":")).encode()
status, body = call("POST", "/api/v1/queue", sipper, keys)
assert status == 200, "enqueue answered %d: %r" % (status, body[:200])

sippers, statuses = [], []
for _ in range(SIPPED):
    lease()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.0.10", 0))
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(request("GET", "/api/v1/queue", sipper))
    got = b""
    try:
        while len(got) < 65536 and (chunk := s.recv(65536 - len(got))):
            got += chunk
    except OSError:
        pass
    statuses.append(got[9:12].decode() or "none")
    sippers.append(s)  # and then nothing more is read
lease()

# The other worker retries a 503 after its Retry-After, as a worker does, for WITHIN seconds at most.
began, tries = time.monotonic(), 0
while True:
    status, body = call("GET", "/api/v1/queue", worker, address="127.0.0.3")
    tries += 1
    if status != 503 or time.monotonic() - began > WITHIN:
        break
    time.sleep(1)
took = time.monotonic() - began
print("sipped listings answered %s; the other worker's listing: %d in %.2f s, %d tries"
      % (statuses, status, took, tries))
assert status == 200, "the other worker's listing answered %d: %r" % (status, body[:200])
listing = json.loads(body)
assert len(listing["pending"]) == KEYS - SIPPED - 1 and len(listing["leased"]) == SIPPED + 1, "not the whole queue"
assert took < WITHIN, "the other worker's listing took %.2f s" % took
for s in sippers:
    s.close()
PY
stop_registry
