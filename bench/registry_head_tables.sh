#!/usr/bin/env bash
# What requests that change none of the tables behind the head check cost as those tables grow, and
# how quickly health is answered beside failed logins, over loopback, in one run:
#   - the median of REQUESTS worker heartbeats for an unknown worker (404) and of REQUESTS leases
#     from the empty queue, with 10 and with COUNT (default 100,000) tokens and packages, and their
#     ratio (goal: within 3);
#   - beside 10 failed logins a second (each from a fresh name, ten per address so that the throttle
#     never refuses one) for 20 s, with COUNT tokens and packages: GET /api/v1/health and the heartbeat
#     started every 0.25 s whatever came of the earlier ones, their median and worst latency (goal:
#     health within 2 s).
# Give another qel-registry program (an earlier commit's, say) to compare side by side. The numbers
# depend on the machine and its load; not run by CI.
# Usage: bench/registry_head_tables.sh [qel-registry program, default: a Release build in build-release]
#        [count, default 100000] [requests, default 100]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools python3 od
if [ $# -gt 0 ] && [ -x "$1" ] && [ -f "$1" ]; then
    program="$(realpath "$1")"
    shift
else
    build="build-release"
    build_release "$build" qel-registry
    program="$PWD/$build/bin/qel-registry"
fi
count="${1:-100000}"
requests="${2:-100}"
make_work_dir
# start_registry runs $build/bin/qel-registry, whatever the program's own name and place.
build="$work/program"
mkdir -p "$build/bin"
ln -s "$program" "$build/bin/qel-registry"
token="$(new_token)"

# seed_tables DIR COUNT: a registry on DIR whose administrator holds COUNT tokens ($token the last)
# and COUNT packages without releases.
seed_tables() {
    init_registry "$1"
    seed_tokens "$1" "$2" "$token" admin publish read
    edit_document "$1" '
doc["packages"] = [{"name": "package-%06d" % i, "description": "", "is_private": False, "owners": ["admin"],
                    "releases": []} for i in range(int(args[0]))]' "$2"
}

# measure MODE: runs the client below against the registry on $PORT; prints one JSON line.
measure() {
    python3 - "$1" "$PORT" "$token" "$requests" <<'PY'
import json, socket, statistics, sys, threading, time
mode, port, token, requests = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def call(method, path, body=b"", bearer=True, source="127.0.0.1"):
    # One request per connection, as the registry answers; the whole answer is read until close.
    s = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
    auth = f"Authorization: Bearer {token}\r\n" if bearer else ""
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: bench\r\n{auth}Content-Type: application/json\r\n"
              f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
    chunks = []
    while chunk := s.recv(1 << 16):
        chunks.append(chunk)
    s.close()
    return int(b"".join(chunks).split(b" ", 2)[1])

def timed(method, path, body=b"", **options):
    start = time.perf_counter()
    status = call(method, path, body, **options)
    return (time.perf_counter() - start) * 1000, status

HEARTBEAT = ("POST", "/api/v1/workers/no-such-worker/heartbeat", b"")
LEASE = ("POST", "/api/v1/queue/lease", b'{"lease_seconds":60}')

if mode == "costs":
    costs = {}
    for name, request, expected in (("heartbeat", HEARTBEAT, 404), ("lease", LEASE, 404)):
        times = []
        for _ in range(requests):
            ms, status = timed(*request)
            if status != expected:
                sys.exit(f"{name} answered {status}, expected {expected}")
            times.append(ms)
        costs[name] = statistics.median(times)
    print(json.dumps(costs))
    sys.exit()

# Beside failed logins: everything is started on a fixed schedule, each request on its own thread.
SECONDS, LOGIN_SPACING, PROBE_SPACING = 20.0, 0.1, 0.25
results = {"health": [], "heartbeat": [], "login": []}
lock = threading.Lock()

def run(kind, *args, **options):
    try:
        outcome = timed(*args, **options)
    except OSError as error:
        outcome = (float("inf"), str(error))
    with lock:
        results[kind].append(outcome)

threads = []
start = time.perf_counter()
logins = probes = 0
while (now := time.perf_counter() - start) < SECONDS:
    if logins * LOGIN_SPACING <= now:
        body = json.dumps({"username": f"nobody-{logins}", "password": "wrong-password"}).encode()
        source = f"127.0.{1 + logins // 2400}.{10 + logins // 10 % 240}"
        threads.append(threading.Thread(target=run, args=("login", "POST", "/api/v1/auth/login", body),
                                        kwargs={"bearer": False, "source": source}))
        threads[-1].start()
        logins += 1
    if probes * PROBE_SPACING <= now:
        threads.append(threading.Thread(target=run, args=("health", "GET", "/api/v1/health"),
                                        kwargs={"bearer": False}))
        threads.append(threading.Thread(target=run, args=("heartbeat",) + HEARTBEAT))
        threads[-2].start()
        threads[-1].start()
        probes += 1
    time.sleep(0.005)
for thread in threads:
    thread.join()
summary = {}
for kind, outcomes in results.items():
    times = sorted(ms for ms, _ in outcomes)
    summary[kind] = {"median": statistics.median(times), "worst": times[-1], "count": len(times),
                     "statuses": sorted({str(status) for _, status in outcomes})}
print(json.dumps(summary))
PY
}

for tables in 10 "$count"; do
    seed_tables "$work/data-$tables" "$tables"
    start_registry "$work/data-$tables"
    measure costs >"$work/costs-$tables.json"
    [ "$tables" = "$count" ] && measure logins >"$work/logins.json"
    stop_registry
done

python3 - "$work" "$count" "$program" <<'PY'
import json, sys
work, count, program = sys.argv[1], sys.argv[2], sys.argv[3]
small, large = (json.load(open(f"{work}/costs-{n}.json")) for n in ("10", count))
logins = json.load(open(f"{work}/logins.json"))
print(f"{program}: median latency with 10 and with {count} tokens and packages (goal: ratio within 3)")
print(f"  {'request':<36} {'at 10':>10} {'at ' + count:>12} {'ratio':>8}")
for name, what in (("heartbeat", "heartbeat of an unknown worker"), ("lease", "lease from the empty queue")):
    print(f"  {what:<36} {small[name]:>7.2f} ms {large[name]:>9.2f} ms {large[name] / small[name]:>8.2f}")
print(f"beside {logins['login']['count']} failed logins in 20 s (answered {', '.join(logins['login']['statuses'])}), "
      f"{count} tokens and packages (goal: health within 2000 ms)")
for name in ("health", "heartbeat"):
    row = logins[name]
    print(f"  {name:<10} {row['count']} requests: median {row['median']:.1f} ms, worst {row['worst']:.1f} ms "
          f"(answered {', '.join(row['statuses'])})")
PY
