#!/usr/bin/env bash
# qel-registry with many clients at once, all in one run:
#   - GET /api/v1/health latency (median and p99 of 300 requests) on an idle server, and while 50
#     idle connections, 5 half-sent heads and one slow reader of a 64 MiB download are held open;
#   - a 256 MiB download beside python3 -m http.server and nginx serving the same file, with the
#     registry's peak resident memory;
#   - wrk -c64 on GET /api/v1/health and on a 16 KiB web asset beside nginx (one worker) serving
#     the same bytes, all with "Connection: close" (the registry answers one request per connection).
# Usage: bench/registry_slow_clients.sh [build dir, default build-rel] [seconds per wrk run, default 5]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-rel}"
seconds="${2:-5}"
require_tools wrk bc curl python3
require_nginx
build_release "$build" qel-registry
make_work_dir

# The same bytes from every server: the health body, a 16 KiB asset and the two downloads.
mkdir -p "$work/web" "$work/static/api/v1"
printf '{"status":"ok","schema_version":1}\n' >"$work/static/api/v1/health"
head -c 16384 /dev/urandom | base64 -w 0 | head -c 16384 >"$work/web/asset.js"
cp "$work/web/asset.js" "$work/static/asset.js"
head -c 268435456 /dev/urandom >"$work/static/big.bin"
head -c 67108864 /dev/urandom >"$work/static/mid.bin"

data="$work/data"
init_registry "$data"
seed_release "$data" big "$work/static/big.bin"
seed_release "$data" mid "$work/static/mid.bin"
start_registry "$data" --web-root "$work/web"
start_static_server "$work/static"

start_nginx "$work/static" 'location = /api/v1/health { default_type "application/json; charset=utf-8"; }'
nginx_port="$NGINX_PORT"
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$nginx_port/asset.js" >/dev/null && break; sleep 0.1; done

# 1. Health latency, idle and with held connections.
read -r idle_median idle_p99 busy_median busy_p99 < <(python3 - "$PORT" <<'PY'
import socket, statistics, sys, threading, time
port = int(sys.argv[1])
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    return s
def health_ms():
    start = time.perf_counter()
    s = connect()
    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
    return (time.perf_counter() - start) * 1000
def measure(count=300):
    times = sorted(health_ms() for _ in range(count))
    return statistics.median(times), times[int(count * 0.99) - 1]
idle = measure()
held = [connect() for _ in range(50)]
halves = [connect() for _ in range(5)]
for s in halves:
    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n")
reader = socket.socket()
reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
reader.connect(("127.0.0.1", port))
reader.settimeout(30)
reader.sendall(b"GET /api/v1/packages/mid/1.0.0/download HTTP/1.1\r\n\r\n")
reader.recv(4096)
stop = threading.Event()
def trickle():
    while not stop.wait(0.1):
        try:
            if not reader.recv(4096):
                return
        except OSError:
            return
thread = threading.Thread(target=trickle)
thread.start()
busy = measure()
stop.set()
thread.join()
print("%.3f %.3f %.3f %.3f" % (idle + busy))
PY
)
printf '%-58s %9s %9s\n' "GET /api/v1/health latency" "median" "p99"
printf '%-58s %7.2f ms %7.2f ms\n' "idle server" "$idle_median" "$idle_p99"
printf '%-58s %7.2f ms %7.2f ms  ratio %s / %s\n' "50 idle, 5 half-sent heads, 1 slow 64 MiB reader" \
    "$busy_median" "$busy_p99" "$(ratio "$busy_median" "$idle_median")" "$(ratio "$busy_p99" "$idle_p99")"

# 2. The 256 MiB download, best of 3 with curl.
best_download_s() {
    local best="" t
    for _ in 1 2 3; do
        t="$(seconds_of curl -fs -o /dev/null "$1")"
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
    done
    echo "$best"
}
ours="$(best_download_s "http://127.0.0.1:$PORT/api/v1/packages/big/1.0.0/download")"
python_s="$(best_download_s "http://127.0.0.1:$PYTHON_PORT/big.bin")"
nginx_s="$(best_download_s "http://127.0.0.1:$nginx_port/big.bin")"
mibps() { echo "256 / $1" | bc -l; }
printf '%-58s %9s\n' "256 MiB download (best of 3)" "MiB/s"
printf '%-58s %9.0f\n' "qel-registry (digest check, then sendfile)" "$(mibps "$ours")"
printf '%-58s %9.0f  qel-registry ratio %s\n' "python3 -m http.server" "$(mibps "$python_s")" "$(ratio "$python_s" "$ours")"
printf '%-58s %9.0f  qel-registry ratio %s\n' "nginx" "$(mibps "$nginx_s")" "$(ratio "$nginx_s" "$ours")"
echo "peak RSS of qel-registry (whole run so far): $(peak_rss_mib) MiB"

# 3. wrk -c64 with Connection: close.
wrk_rps() { rps "$1" -t2 -c64 -H "Connection: close"; }
printf '%-58s %9s\n' "wrk -c64, Connection: close" "req/s"
for path in /api/v1/health /asset.js; do
    ours="$(wrk_rps "http://127.0.0.1:$PORT$path")"
    theirs="$(wrk_rps "http://127.0.0.1:$nginx_port$path")"
    printf '%-58s %9.0f\n' "nginx $path" "$theirs"
    printf '%-58s %9.0f  ratio %s\n' "qel-registry $path" "$ours" "$(ratio "$ours" "$theirs")"
done
