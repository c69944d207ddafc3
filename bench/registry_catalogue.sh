#!/usr/bin/env bash
# Requests per second of qel-registry under wrk, all in one run: index.html and a 1 MiB .js from its
# web root beside `python3 -m http.server` serving the same files, and a package search
# (GET /api/v1/packages?q=...) over 10,000 stored packages beside GET /api/v1/health. Prints ratios.
# Usage: bench/registry_catalogue.sh [build dir, default build-release] [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
seconds="${2:-5}"
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target qel-registry >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# rps URL: requests per second that wrk measured.
rps() {
    wrk -t2 -c4 -d"${seconds}s" "$1" | sed -n 's/^Requests\/sec: *\([0-9.]*\)$/\1/p'
}

# start_registry DIR: starts qel-registry on DIR with the benchmark's web root, sets PORT.
start_registry() {
    local out="$1.out"
    QEL_REGISTRY_ADMIN_PASSWORD=bench-password "$build/bin/qel-registry" --data-dir "$1" --port 0 \
        --web-root "$work/web" >"$out" 2>&1 &
    pids+=($!)
    PORT=""
    for _ in $(seq 100); do
        PORT="$(sed -n 's|^qel-registry listening on http://[^:]*:\([0-9]*\) .*|\1|p' "$out")"
        [ -n "$PORT" ] && return 0
        sleep 0.1
    done
    echo "qel-registry did not start: $(cat "$out")" >&2
    exit 1
}

line() { printf '%-52s %10.0f req/s%s\n' "$1" "$2" "${3:-}"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

mkdir -p "$work/web"
printf '<!doctype html><html><head><title>registry</title></head><body></body></html>\n' >"$work/web/index.html"
head -c 1048576 /dev/zero | tr '\0' 'a' >"$work/web/app.js"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/web" >"$work/python.out" 2>&1 &
pids+=($!)
python_port=""
for _ in $(seq 100); do
    python_port="$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$work/python.out" | head -n 1)"
    [ -n "$python_port" ] && break
    sleep 0.1
done

dir="$work/data"
start_registry "$dir"
kill "${pids[-1]}"; wait "${pids[-1]}" || true
python3 - "$dir/metadata.v1.json" <<'PY'
import hashlib, json, sys
path = sys.argv[1]
doc = json.load(open(path))
doc["packages"] = [{"name": "pkg-%05d" % i, "description": "package number %d of the benchmark" % i,
                    "is_private": i % 10 == 0, "owners": ["admin"],
                    "releases": [{"version": "1.0.%d" % r, "sha256": hashlib.sha256(b"%d-%d" % (i, r)).hexdigest(),
                                  "size_bytes": 1000, "yanked": False, "publisher": "admin",
                                  "published_epoch": 1700000000, "binaries": []} for r in range(3)]}
                   for i in range(10000)]
open(path, "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
PY
start_registry "$dir"
base="http://127.0.0.1:$PORT"
curl -sf "$base/api/v1/packages?q=pkg-0999" | grep -q '"total":9,' || { echo "search answered wrongly" >&2; exit 1; }

py_index="$(rps "http://127.0.0.1:$python_port/index.html")"
py_js="$(rps "http://127.0.0.1:$python_port/app.js")"
reg_index="$(rps "$base/index.html")"
reg_js="$(rps "$base/app.js")"
health="$(rps "$base/api/v1/health")"
search="$(rps "$base/api/v1/packages?q=pkg-0999")"
search_all="$(rps "$base/api/v1/packages?q=benchmark&limit=500")"

line "python3 -m http.server, index.html" "$py_index" "  (reference)"
line "qel-registry, index.html" "$reg_index" "  ratio $(ratio "$reg_index" "$py_index")"
line "python3 -m http.server, 1 MiB app.js" "$py_js" "  (reference)"
line "qel-registry, 1 MiB app.js" "$reg_js" "  ratio $(ratio "$reg_js" "$py_js")"
line "qel-registry, GET /api/v1/health" "$health" "  (reference)"
line "qel-registry, search over 10,000 packages (9 hits)" "$search" "  ratio $(ratio "$search" "$health")"
line "qel-registry, search matching 9,000 (limit 500)" "$search_all" "  ratio $(ratio "$search_all" "$health")"
