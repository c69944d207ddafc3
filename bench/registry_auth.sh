#!/usr/bin/env bash
# Requests per second of qel-registry under wrk: GET /api/v1/health and an authenticated
# GET /api/v1/auth/me with 10 and with 10,000 stored tokens, beside `python3 -m http.server`
# serving a small file, all in one run; then derive_password_hash beside 20,001 OpenSSL calls.
# Usage: bench/registry_auth.sh [build dir, default build-release] [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
seconds="${2:-5}"
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target qel-registry bench_RegistryCredentials >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# rps URL [wrk args...]: requests per second that wrk measured.
rps() {
    local url="$1"
    shift
    wrk -t2 -c4 -d"${seconds}s" "$@" "$url" | sed -n 's/^Requests\/sec: *\([0-9.]*\)$/\1/p'
}

# start_registry DIR: starts qel-registry on DIR, sets PORT.
start_registry() {
    local out="$1.out"
    QEL_REGISTRY_ADMIN_PASSWORD=bench-password "$build/bin/qel-registry" --data-dir "$1" --port 0 >"$out" 2>&1 &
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

# seed_tokens DIR COUNT TOKEN: writes COUNT admin tokens into DIR's document; TOKEN is the last one.
seed_tokens() {
    local dir="$1" count="$2" token="$3"
    local digest
    digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
    python3 - "$dir/metadata.v1.json" "$count" "$digest" <<'PY'
import json, os, sys
path, count, digest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
doc = json.load(open(path))
doc["tokens"] = [{"token_id": "tok_%016x" % i, "username": "admin", "label": "bench",
                  "token_sha256": digest if i == count - 1 else os.urandom(32).hex(),
                  "scopes": ["read"], "expires_epoch": 0, "revoked": False} for i in range(count)]
open(path, "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
PY
}

mkdir -p "$work/static"
printf '{"status":"ok","schema_version":1}\n' >"$work/static/health.json"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/static" >"$work/python.out" 2>&1 &
pids+=($!)
python_port=""
for _ in $(seq 100); do
    python_port="$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$work/python.out" | head -n 1)"
    [ -n "$python_port" ] && break
    sleep 0.1
done
python_rps="$(rps "http://127.0.0.1:$python_port/health.json")"
printf '%-40s %10.0f req/s  (reference)\n' "python3 -m http.server, small file" "$python_rps"

token="qel_tok_$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
for count in 10 10000; do
    dir="$work/data-$count"
    start_registry "$dir"
    kill "${pids[-1]}"; wait "${pids[-1]}" || true
    seed_tokens "$dir" "$count" "$token"
    start_registry "$dir"
    if [ "$count" -eq 10 ]; then
        health="$(rps "http://127.0.0.1:$PORT/api/v1/health")"
        printf '%-40s %10.0f req/s  ratio %.2f\n' "qel-registry GET /api/v1/health" "$health" \
            "$(echo "$health / $python_rps" | bc -l)"
    fi
    me="$(rps "http://127.0.0.1:$PORT/api/v1/auth/me" -H "Authorization: Bearer $token")"
    printf '%-40s %10.0f req/s  ratio %.2f\n' "qel-registry GET /api/v1/auth/me, $count tokens" "$me" \
        "$(echo "$me / $python_rps" | bc -l)"
done

results="$("$build/bin/bench_RegistryCredentials" --benchmark_format=csv 2>/dev/null | grep '^"BM_')"
ours="$(echo "$results" | grep '^"BM_DerivePasswordHash"' | cut -d, -f3)"
openssl="$(echo "$results" | grep '^"BM_OpenSsl20001Sha256"' | cut -d, -f3)"
printf 'derive_password_hash %.2f ms, 20,001 direct OpenSSL SHA-256 %.2f ms, ratio %.2f\n' \
    "$ours" "$openssl" "$(echo "$ours / $openssl" | bc -l)"
