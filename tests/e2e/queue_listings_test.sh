# Listings of a large, changing action queue that nobody reads: a queue of 500,000 keys, twenty
# listings asked for by a worker of another user and never read, a queue lease after each one
# has begun, so that each would show a queue of its own (32 MiB each). The registry's memory stays
# within what listings may hold together (two listings of a full queue, 128 MiB) and some room,
# health requests are answered meanwhile, a listing that does not fit is answered 503 `server_busy`
# with Retry-After, and once the readers have gone a listing is answered again, whole and exact.
# Half the queue's bound, in one enqueue of the largest size: the sanitized build spends about 18 s
# of CPU enqueueing a full queue, and half of it still tells a few listings held apart from twenty
# (640 MiB). bench/registry_queue_listing.sh measures the full queue.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
STRANGER="$(token_of alice '[]')"
[ "$STRANGER" != null ] || fail "no token without scopes"
add_user bob publisher
WORKER="$(token_of bob '["read","publish"]')"
[ "$WORKER" != null ] || fail "no worker token"

python3 - "$PORT" "$PID" "$PUB" "$STRANGER" "$WORKER" <<'PY' || fail "queue listings"
import json, socket, sys, threading, time

port, pid, publisher, stranger, worker = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
KEYS = 500_000
BATCH = 500_000  # the largest enqueue within the 32 MiB body limit: two of them fill the queue
LISTINGS = 20
# Two listings of a full queue, and 64 MiB for the requests and the allocator's own rounding.
BOUND_MIB = 2 * (1_000_000 * 67 + 32) / 2**20 + 64


def request(method, path, token, body=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def read_all(s):
    chunks = []
    while chunk := s.recv(1 << 20):
        chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    return head.decode(), body


def call(method, path, token="", body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(request(method, path, token, body))
        head, body = read_all(s)
    return int(head.split()[1]), head, body


def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def key(index):
    return f"{index:064x}"


for first in range(0, KEYS, BATCH):
    status, _, body = call("POST", "/api/v1/queue", publisher,
                           json.dumps({"action_keys": [key(i) for i in range(first, first + BATCH)]},
                                      separators=(",", ":")).encode())
    if status != 200 or json.loads(body)["queued"] != BATCH:
        sys.exit(f"enqueue answered {status}: {body[:200]!r}")

# Listing the queue takes the scope that workers lease with.
status, _, body = call("GET", "/api/v1/queue", stranger)
if status != 403 or json.loads(body)["error"]["message"] != "publish scope required":
    sys.exit(f"a token without scopes listed the queue: {status} {body[:200]!r}")

before = rss_mib()
peak = [before]
stop = threading.Event()
def sample():
    while not stop.wait(0.05):
        peak[0] = max(peak[0], rss_mib())
sampler = threading.Thread(target=sample)
sampler.start()

held, refused = [], []
for _ in range(LISTINGS):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(120)
    s.connect(("127.0.0.1", port))
    s.sendall(request("GET", "/api/v1/queue", worker))
    # The status line only: the answer has begun, so its listing is built; the rest stays unread.
    line = b""
    while len(line) < 12 and (chunk := s.recv(12 - len(line))):
        line += chunk
    status = int(line.split()[1])
    if status == 200:
        held.append(s)
    else:
        head, body = read_all(s)
        s.close()
        refused.append((status, head, body))
    status, _, body = call("POST", "/api/v1/queue/lease", publisher, b'{"lease_seconds":3600}')
    if status != 200:
        sys.exit(f"lease answered {status}: {body[:200]!r}")

for attempt in range(5):
    status, _, body = call("GET", "/api/v1/health")
    if status != 200:
        sys.exit(f"health answered {status} while the listings were held")
stop.set()
sampler.join()

print(f"VmRSS {before:.0f} MiB before, {peak[0]:.0f} MiB at most while held; "
      f"{len(held)} listings held, {LISTINGS - len(held)} refused")
if peak[0] - before > BOUND_MIB:
    sys.exit(f"the held listings took {peak[0] - before:.0f} MiB, more than {BOUND_MIB:.0f} MiB")
if len(held) < 2 or not refused:
    sys.exit(f"{len(held)} of {LISTINGS} listings answered 200: a changed queue is listed beside an older "
             "listing, and not beside every one")
busy_body = b'{"error":{"code":"server_busy","message":"too many queue listings are being sent; try again later"}}\n'
for status, head, body in refused:
    if status != 503 or "\r\nRetry-After: 1\r\n" not in head or body != busy_body:
        sys.exit(f"a refused listing answered {status} {head!r} {body!r}")

for s in held:
    s.close()
# The registry lets a listing go once it notices that its reader has gone.
expected = ('{"pending":[' + ",".join(f'"{key(i)}"' for i in range(LISTINGS, KEYS)) + '],"leased":[' +
            ",".join(f'"{key(i)}"' for i in range(LISTINGS)) + ']}\n').encode()
deadline = time.monotonic() + 30
while True:
    status, head, body = call("GET", "/api/v1/queue", worker)
    if status == 200 or time.monotonic() > deadline:
        break
    time.sleep(0.1)
if status != 200 or body != expected:
    sys.exit(f"the listing after the readers left answered {status}, {len(body)} bytes: {body[:200]!r}")
PY
