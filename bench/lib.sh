# Helpers of the bench/*.sh scripts: Release builds, work directory, timing, benchmark results, servers, wrk.
# shellcheck shell=bash
# Sourcing sets strict mode and moves to the repository root. The scripts set `build` (and
# `seconds` for wrk) before calling the functions that use them; the functions set globals
# (work, results, PORT, ...) for the scripts to read.
# shellcheck disable=SC2034,SC2154
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# require_tools TOOL...: stops unless every TOOL is on PATH (each is the Debian package's name).
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (Debian package $tool)" >&2; exit 1; }
    done
}

# build_release DIR TARGET...: configures DIR as a Release build without tests and builds the
# TARGETs, BENCH_JOBS (default 3) at a time.
build_release() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
    cmake --build "$dir" -j "${BENCH_JOBS:-3}" --target "$@" >/dev/null
}

# build_if_missing DIR TARGET: builds TARGET only when DIR has no such program yet.
build_if_missing() {
    [ -x "$1/bin/$2" ] || build_release "$1" "$2"
}

# Servers the script started; they are stopped on exit.
pids=()

# make_work_dir: sets `work` to a temporary directory that goes away on exit, after the servers.
make_work_dir() {
    work="$(mktemp -d)"
    trap cleanup_work_dir EXIT
}

cleanup_work_dir() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

# require_nginx: sets nginx_bin, installing nginx-light first when it is missing and this runs as root
# (without letting the package start a system-wide nginx); otherwise says how to install it and stops.
require_nginx() {
    nginx_bin="$(command -v nginx || true)"
    [ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
    [ -n "$nginx_bin" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "nginx is missing: run as root to install it, or: sudo apt-get install nginx-light" >&2
        exit 1
    fi
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod +x "$policy"
        made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
    [ "$made_policy" -eq 1 ] && rm -f "$policy"
    nginx_bin=/usr/sbin/nginx
}

# start_nginx ROOT [SERVER_LINES]: runs nginx (found by require_nginx) in the foreground with one
# worker, no keep-alive and sendfile, serving ROOT on an ephemeral loopback port, with its own
# configuration in the work directory; SERVER_LINES go into its server block. Sets NGINX_PORT.
start_nginx() {
    NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  types { application/javascript js; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $1;
    ${2:-}
  }
}
CONF
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" &
    pids+=("$!")
}

# seconds_of COMMAND...: wall-clock seconds of one run; its output is dropped, its errors shown.
seconds_of() {
    local start end
    start="$(date +%s.%N)"
    "$@" >/dev/null
    end="$(date +%s.%N)"
    echo "$end - $start" | bc -l
}

# ms_of COMMAND...: the same in milliseconds, with errors dropped too (dd reports on stderr).
ms_of() {
    echo "$(seconds_of "$@" 2>/dev/null) * 1000" | bc -l
}

# lesser A B: the smaller of two times; A may be empty.
lesser() {
    if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi
}

# ratio A B: A / B with two decimals.
ratio() {
    printf '%.2f' "$(echo "$1 / $2" | bc -l)"
}

# sha256_hex: the SHA-256 of standard input in hex.
sha256_hex() {
    sha256sum | cut -d' ' -f1
}

# benchmark_value PROGRAM FILTER FIELD: FIELD of the first Google Benchmark run FILTER selects.
benchmark_value() {
    "$1" --benchmark_filter="$2" --benchmark_format=json |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0][sys.argv[1]])' "$3"
}

# benchmark_csv PROGRAM [ARG...]: the result rows of a Google Benchmark program, as CSV.
benchmark_csv() {
    "$@" --benchmark_format=csv 2>/dev/null | grep '^"BM_'
}

# real_time ROWS NAME: the real time of the run NAME in benchmark_csv ROWS, in its own unit.
real_time() {
    echo "$1" | awk -F, -v name="\"$2\"" '$1 == name { print $3 }'
}

# benchmark_with_inputs BUILD TARGET [ARG...]: builds the benchmark TARGET, lets it write the inputs
# it measures on into a new work directory (for the tools to run on the same bytes), then runs it with
# the ARGs and sets `results` to its benchmark_csv rows.
benchmark_with_inputs() {
    build_release "$1" "$2"
    make_work_dir
    "$1/bin/$2" --dump-dir "$work"
    results="$(benchmark_csv "$1/bin/$2" "${@:3}")"
}

# benchmark_ratios BUILD TARGET FORMAT < PAIRS: builds the benchmark TARGET when missing, runs
# all of it once and prints FORMAT (a Python format string over ours, baseline, what, ours_ms,
# baseline_ms and ratio) for each line "OURS BASELINE [WHAT]" of PAIRS. A name is a run's full
# name or its part before a "/".
benchmark_ratios() {
    local build="$1" target="$2" format="$3" pairs
    pairs="$(cat)"
    build_if_missing "$build" "$target"
    make_work_dir
    "$build/bin/$target" --benchmark_format=json --benchmark_out="$work/runs.json" \
        --benchmark_out_format=json >/dev/null
    python3 - "$work/runs.json" "$format" "$pairs" <<'PY'
import json, sys
path, line_format, pairs = sys.argv[1:]
runs = {b["name"]: b for b in json.load(open(path))["benchmarks"]}
def ms(name):
    b = runs.get(name) or next(v for k, v in runs.items() if k.startswith(name + "/"))
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
for line in pairs.splitlines():
    ours, baseline, what = (line.split(None, 2) + [""])[:3]
    print(line_format.format(ours=ours, baseline=baseline, what=what, ours_ms=ms(ours),
                             baseline_ms=ms(baseline), ratio=ms(ours) / ms(baseline)))
PY
}

# await_port NAME LOG SED_SCRIPT: prints the port SED_SCRIPT finds in LOG, waiting at most 10 s.
await_port() {
    local port
    for _ in $(seq 100); do
        port="$(sed -n "$3" "$2" 2>/dev/null | head -n 1)"
        [ -n "$port" ] && { echo "$port"; return 0; }
        sleep 0.1
    done
    echo "$1 did not start: $(cat "$2")" >&2
    exit 1
}

# start_registry DIR [ARG...]: runs $build/bin/qel-registry on the data directory DIR and an
# ephemeral port; sets REGISTRY_PID and PORT.
start_registry() {
    local dir="$1"
    shift
    QEL_REGISTRY_ADMIN_PASSWORD=bench-password "$build/bin/qel-registry" --data-dir "$dir" --port 0 "$@" \
        >"$dir.out" 2>&1 &
    REGISTRY_PID=$!
    pids+=("$REGISTRY_PID")
    PORT="$(await_port qel-registry "$dir.out" 's|^qel-registry listening on http://[^:]*:\([0-9]*\) .*|\1|p')"
}

# peak_rss_mib: the peak resident memory of the registry started last, in MiB.
peak_rss_mib() {
    awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"
}

# seed_release DIR NAME FILE: stores FILE as release 1.0.0 of a new package NAME in the stopped
# registry on DIR (blob and record), without the upload path and its size limit.
seed_release() {
    local digest blob
    digest="$(sha256_hex <"$3")"
    blob="$1/cas/blobs/${digest:0:2}/$digest"
    mkdir -p "$(dirname "$blob")"
    cp "$3" "$blob"
    chmod 0444 "$blob"
    edit_document "$1" '
doc["packages"].append({"name": args[0], "description": "", "is_private": False, "owners": ["admin"],
    "releases": [{"version": "1.0.0", "sha256": args[1], "size_bytes": int(args[2]), "yanked": False,
    "publisher": "admin", "published_epoch": 1, "binaries": []}]})' "$2" "$digest" "$(stat -c %s "$3")"
}

stop_registry() {
    kill "$REGISTRY_PID"
    wait "$REGISTRY_PID" || true
}

# init_registry DIR: starts and stops qel-registry once, so that DIR holds a new document to seed.
init_registry() {
    start_registry "$1"
    stop_registry
}

# start_with_token DIR TOKEN SCOPE...: a new registry on DIR whose administrator holds TOKEN with the
# SCOPEs, started.
start_with_token() {
    local dir="$1"
    init_registry "$dir"
    seed_tokens "$dir" 1 "${@:2}"
    start_registry "$dir"
}

# edit_document DIR PYTHON [ARG...]: runs PYTHON with `doc` bound to the document of the stopped
# registry on DIR and `args` to the ARGs, then saves the document.
edit_document() {
    python3 - "$1/metadata.v1.json" "${@:2}" <<'PY'
import json, sys
path, code, args = sys.argv[1], sys.argv[2], sys.argv[3:]
doc = json.load(open(path))
exec(code)
open(path, "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
PY
}

# new_token: a fresh API token.
new_token() {
    echo "qel_tok_$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
}

# seed_tokens DIR COUNT TOKEN SCOPE...: stores COUNT admin tokens with the SCOPEs in the stopped
# registry on DIR; TOKEN is the last of them, the others are random.
seed_tokens() {
    local dir="$1" count="$2" digest
    digest="$(printf '%s' "$3" | sha256_hex)"
    shift 3
    edit_document "$dir" '
import os
count, digest, scopes = int(args[0]), args[1], args[2:]
doc["tokens"] = [{"token_id": "tok_%016x" % i, "username": "admin", "label": "bench",
                  "token_sha256": digest if i == count - 1 else os.urandom(32).hex(),
                  "scopes": scopes, "expires_epoch": 0, "revoked": False} for i in range(count)]' \
        "$count" "$digest" "$@"
}

# publish_release ARCHIVE VERSION [STATUS]: PUTs ARCHIVE as release VERSION of the package "bench"
# with $token to the registry on $PORT; stops unless it answers STATUS (default 201).
publish_release() {
    local status
    # No "Expect: 100-continue": the server answers after the whole body, so curl would pause 1 s.
    status="$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary @"$1" -H 'Expect:' \
        -H "Authorization: Bearer $token" "http://127.0.0.1:$PORT/api/v1/packages/bench/$2")"
    [ "$status" = "${3:-201}" ] || { echo "publish answered $status, expected ${3:-201}" >&2; exit 1; }
}

# start_static_server DIR: serves DIR with `python3 -m http.server` on an ephemeral port; sets
# PYTHON_PORT.
start_static_server() {
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$1" >"$work/python.out" 2>&1 &
    pids+=("$!")
    PYTHON_PORT="$(await_port "python3 -m http.server" "$work/python.out" 's|.*port \([0-9]*\).*|\1|p')"
}

# rps URL [WRK OPTION...]: requests per second that wrk measured on URL for $seconds s, with two
# threads and four connections unless the OPTIONs (which come later, so win) say otherwise.
rps() {
    local url="$1"
    shift
    wrk -t2 -c4 -d"${seconds}s" "$@" "$url" | sed -n 's/^Requests\/sec: *\([0-9.]*\)$/\1/p'
}
