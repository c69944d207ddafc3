#!/usr/bin/env bash
# The action queue of a running qel-registry over loopback, in one run:
#   - enqueue cost per key: 10,000 keys onto the empty queue, then KEYS keys in one request (490,000
#     fill a 32 MiB body), then 10,000 keys onto the full queue; with the slowest GET /api/v1/health
#     answered while the large request was being served, the registry's CPU time for that request
#     and its peak resident memory;
#   - lease cost: LEASES queue leases one by one, the median of the first 500 beside the last 500.
# Goals: the largest request is answered within 1 s, and the last leases cost no more than the first.
# Usage: bench/registry_work_queue.sh [build dir, default build-release] [keys, default 490000]
#        [leases, default 10000]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
keys="${2:-490000}"
leases="${3:-10000}"
require_tools python3
build_release "$build" qel-registry
make_work_dir

data="$work/data"
token="$(new_token)"
start_with_token "$data" "$token" admin publish read

python3 - "$PORT" "$token" "$keys" "$leases" "$REGISTRY_PID" <<'PY'
import json, os, socket, statistics, sys, threading, time
port, token, big, leases, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
batch, window = 10000, 500

def call(method, path, body=b""):
    # One request per connection, as the registry answers; the whole answer is read until close.
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(600)
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
              f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
    chunks = []
    while chunk := s.recv(1 << 20):
        chunks.append(chunk)
    s.close()
    head, _, payload = b"".join(chunks).partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return status, payload

def cpu_seconds():
    # The registry's user and system time: on a busy machine, what the request itself cost it.
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def enqueue(first, count):
    body = json.dumps({"action_keys": [f"{first + i:064x}" for i in range(count)]}).encode()
    start = time.perf_counter()
    status, payload = call("POST", "/api/v1/queue", body)
    seconds = time.perf_counter() - start
    if status != 200 or json.loads(payload)["queued"] != count:
        sys.exit(f"enqueue of {count} keys answered {status}: {payload[:200]!r}")
    return seconds, len(body)

def health_worst_ms(stop):
    worst = 0.0
    while not stop.is_set():
        start = time.perf_counter()
        call("GET", "/api/v1/health")
        worst = max(worst, (time.perf_counter() - start) * 1000)
        stop.wait(0.02)
    return worst

first_s, _ = enqueue(0, batch)
stop = threading.Event()
worst = []
prober = threading.Thread(target=lambda: worst.append(health_worst_ms(stop)))
prober.start()
cpu_before = cpu_seconds()
big_s, big_bytes = enqueue(batch, big)
big_cpu = cpu_seconds() - cpu_before
stop.set()
prober.join()
last_s, _ = enqueue(batch + big, batch)

times = []
for index in range(leases):
    start = time.perf_counter()
    status, payload = call("POST", "/api/v1/queue/lease", b'{"lease_seconds":3600}')
    times.append(time.perf_counter() - start)
    if status != 200 or json.loads(payload)["action_key"] != f"{index:064x}":
        sys.exit(f"lease {index} answered {status}: {payload[:200]!r}")

us = lambda seconds, count: seconds / count * 1e6
print(f"enqueue {batch} keys onto an empty queue: {first_s * 1000:.1f} ms, {us(first_s, batch):.2f} us/key")
print(f"enqueue {big} keys ({big_bytes} bytes) in one request: {big_s * 1000:.1f} ms, "
      f"{us(big_s, big):.2f} us/key; registry CPU {big_cpu:.2f} s; slowest health answer meanwhile {worst[0]:.1f} ms")
print(f"enqueue {batch} keys onto {batch + big}: {last_s * 1000:.1f} ms, {us(last_s, batch):.2f} us/key "
      f"(ratio to the first {us(last_s, batch) / us(first_s, batch):.2f})")
# Medians, so that a pause of a loaded machine does not decide the comparison.
head, tail = statistics.median(times[:window]), statistics.median(times[-window:])
print(f"{leases} queue leases: median of the first {window} {head * 1000:.3f} ms/lease, of the last {window} "
      f"{tail * 1000:.3f} ms/lease (ratio {tail / head:.2f})")
PY
echo "peak resident memory of the registry: $(peak_rss_mib) MiB"
