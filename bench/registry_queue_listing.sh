#!/usr/bin/env bash
# GET /api/v1/queue of a full action queue on a running qel-registry over loopback, in one run:
#   - the queue filled to KEYS keys (default 1,000,000, its bound) through POST /api/v1/queue;
#   - one listing read whole, a second one of the unchanged queue, a third after one queue lease: the
#     time to the first byte of each (the head leaves once the body is built) and to the last, and
#     the registry's CPU time for it;
#   - LISTINGS (default 20) listings whose answers are never read, each on its own connection, first
#     of the unchanged queue, then of a changing one (a queue lease after each listing has begun):
#     for each, how they were answered (200 or 503), the registry's resident memory (VmRSS) before
#     them and at its highest while they are held, and the longest wait of a GET /api/v1/health
#     sent every 100 ms meanwhile.
# Goals: in either case the held listings add at most 200 MiB, and every health request answers
# within 3 s.
# Usage: bench/registry_queue_listing.sh [build dir, default build-release] [keys, default 1000000]
#        [listings, default 20]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
keys="${2:-1000000}"
listings="${3:-20}"
require_tools python3
build_release "$build" qel-registry
make_work_dir

data="$work/data"
token="$(new_token)"
start_with_token "$data" "$token" admin publish read

python3 - "$PORT" "$token" "$keys" "$listings" "$REGISTRY_PID" <<'PY'
import json, os, socket, sys, threading, time
port, token, keys, listings, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
batch = 250000  # about 17 MB of body, well inside the registry's body limit

def request(method, path, body=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body

def call(method, path, body=b""):
    # One request per connection, as the registry answers; the whole answer is read until close.
    # Also returns the seconds until its first byte: the answer's head leaves once the body is built.
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(600)
    s.sendall(request(method, path, body))
    chunks = [s.recv(1 << 20)]
    first_byte = time.perf_counter() - start
    while chunk := s.recv(1 << 20):
        chunks.append(chunk)
    s.close()
    head, _, payload = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), payload, first_byte

def cpu_seconds():
    # The registry's user and system time: on a busy machine, what the request itself cost it.
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

for first in range(0, keys, batch):
    count = min(batch, keys - first)
    status, payload, _ = call("POST", "/api/v1/queue",
                           json.dumps({"action_keys": [f"{first + i:064x}" for i in range(count)]}).encode())
    if status != 200 or json.loads(payload)["queued"] != count:
        sys.exit(f"enqueue answered {status}: {payload[:200]!r}")

def lease_one():
    status, payload, _ = call("POST", "/api/v1/queue/lease", b'{"lease_seconds":3600}')
    if status != 200:
        sys.exit(f"lease answered {status}: {payload[:200]!r}")

for attempt, before_listing in (("first", None), ("unchanged", None), ("after one queue lease", lease_one)):
    if before_listing:
        before_listing()
    cpu_before = cpu_seconds()
    start = time.perf_counter()
    status, payload, first_byte = call("GET", "/api/v1/queue")
    seconds = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_before
    listed = json.loads(payload) if status == 200 else {}
    if status != 200 or len(listed["pending"]) + len(listed["leased"]) != keys:
        sys.exit(f"listing answered {status}: {payload[:200]!r}")
    print(f"{attempt} listing of {keys} keys ({len(payload) / 2**20:.1f} MiB): first byte after "
          f"{first_byte * 1000:.0f} ms, read whole after {seconds * 1000:.0f} ms; registry CPU {cpu:.2f} s")

def status_line(s):
    # The answer's first bytes only: its head has left, so the listing it sends is built and held.
    line = b""
    while len(line) < 12:
        chunk = s.recv(12 - len(line))
        if not chunk:
            break
        line += chunk
    return int(line.split()[1]) if len(line) == 12 else 0

def hold_listings(change_between):
    """LISTINGS listings left unread, each on its own connection; a queue lease after each one has
    begun when change_between. Prints the answers, the resident memory and the health waits."""
    time.sleep(0.5)
    before = rss_mib()
    peak, health_waits, health_failures = [before], [], []
    stop = threading.Event()
    def sample():
        while not stop.wait(0.05):
            peak[0] = max(peak[0], rss_mib())
    def probe_health():
        while not stop.wait(0.1):
            start = time.perf_counter()
            status, _, _ = call("GET", "/api/v1/health")
            health_waits.append(time.perf_counter() - start)
            if status != 200:
                health_failures.append(status)
    threads = [threading.Thread(target=sample), threading.Thread(target=probe_health)]
    for thread in threads:
        thread.start()
    held, statuses = [], []
    for _ in range(listings):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(600)
        s.connect(("127.0.0.1", port))
        s.sendall(request("GET", "/api/v1/queue"))
        statuses.append(status_line(s))
        held.append(s)
        if change_between:
            lease_one()
    # A few seconds more with every listing held, well inside the registry's 60 s send stall.
    time.sleep(5)
    stop.set()
    for thread in threads:
        thread.join()
    for s in held:
        s.close()
    if health_failures:
        sys.exit(f"health answered {health_failures}")
    answers = ", ".join(f"{statuses.count(code)} answered {code}" for code in sorted(set(statuses)))
    case = "a changing queue" if change_between else "the unchanged queue"
    print(f"{listings} unread listings of {case} ({answers}): VmRSS {before:.0f} MiB before, "
          f"{peak[0]:.0f} MiB at most while held (+{peak[0] - before:.0f} MiB); "
          f"{len(health_waits)} health requests meanwhile, the longest answered in "
          f"{max(health_waits, default=0) * 1000:.0f} ms")

hold_listings(change_between=False)
# The closed connections give their listings back once the registry next tries to send on them.
time.sleep(2)
hold_listings(change_between=True)
PY
echo "peak resident memory of the registry: $(peak_rss_mib) MiB"
