#!/usr/bin/env bash
# Publishing and downloads of qel-registry beside the plain tools, in one run:
# - PUT of 1, 8 and 32 MiB source archives (plain, gzip, zstd) against `sha256sum` plus `tar -xf`
#   of the same file (the work a publication must at least do: hash and unpack);
# - wrk GETs of a 1 MiB and a 256 MiB release download against `python3 -m http.server` serving
#   the same files;
# - the server's peak resident memory during the 32 MiB uploads and during the 256 MiB downloads.
# Usage: bench/registry_publishing.sh [build dir, default build-release] [seconds per wrk run, default 5]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
seconds="${2:-5}"
for tool in wrk curl zstd gzip python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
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

data="$work/data"
token="qel_tok_$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# start_registry: starts qel-registry on $data, sets PORT and REGISTRY_PID.
start_registry() {
    QEL_REGISTRY_ADMIN_PASSWORD=bench-password "$build/bin/qel-registry" --data-dir "$data" --port 0 \
        >"$work/registry.out" 2>&1 &
    REGISTRY_PID=$!
    pids+=("$REGISTRY_PID")
    PORT=""
    for _ in $(seq 100); do
        PORT="$(sed -n 's|^qel-registry listening on http://[^:]*:\([0-9]*\) .*|\1|p' "$work/registry.out")"
        [ -n "$PORT" ] && return 0
        sleep 0.1
    done
    echo "qel-registry did not start: $(cat "$work/registry.out")" >&2
    exit 1
}

stop_registry() {
    kill "$REGISTRY_PID"
    wait "$REGISTRY_PID" || true
}

peak_rss_mib() {
    awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$REGISTRY_PID/status"
}

# edit_document PYTHON: runs PYTHON with `doc` bound to the stopped registry's document, then saves it.
edit_document() {
    python3 - "$data/metadata.v1.json" "$1" <<'PY'
import json, sys
path, code = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
exec(code)
open(path, "w").write(json.dumps(doc, separators=(",", ":")) + "\n")
PY
}

# seconds_of COMMAND...: wall-clock seconds of one run.
seconds_of() {
    local start end
    start="$(date +%s.%N)"
    "$@" >/dev/null
    end="$(date +%s.%N)"
    echo "$end - $start" | bc -l
}

hash_and_unpack() {
    local archive="$1" into="$work/unpack"
    rm -rf "$into" && mkdir -p "$into"
    sha256sum "$archive" >/dev/null
    tar -xf "$archive" -C "$into"
}

# publish ARCHIVE VERSION
publish() {
    local status
    # No "Expect: 100-continue": the server answers after the whole body, so curl would pause 1 s.
    status="$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary @"$1" -H 'Expect:' \
        -H "Authorization: Bearer $token" "http://127.0.0.1:$PORT/api/v1/packages/bench/$2")"
    [ "$status" = 201 ] || { echo "publish answered $status" >&2; exit 1; }
}

# make_archives MIB RUN: a.tar, a.tar.gz and a.tar.zst of a tree of text-like data (base64 of
# random bytes, so compression has work) plus a marker naming the run, so that every publication
# stores a new blob; each archive stays under the 32 MiB body limit.
make_archives() {
    local tree="$work/tree$1"
    if [ ! -f "$tree/pkg/data.txt" ]; then
        mkdir -p "$tree/pkg"
        head -c $((($1 * 1048576 - 65536) * 3 / 4 * 76 / 77)) /dev/urandom | base64 -w 76 >"$tree/pkg/data.txt"
    fi
    echo "run $2" >"$tree/pkg/run.txt"
    tar -C "$tree" -cf "$work/a.tar" pkg
    gzip -6 -c "$work/a.tar" >"$work/a.tar.gz"
    zstd -q -3 -f -o "$work/a.tar.zst" "$work/a.tar"
}

start_registry
stop_registry
digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
edit_document "doc['tokens'] = [{'token_id': 'tok_bench', 'username': 'admin', 'label': 'bench',
    'token_sha256': '$digest', 'scopes': ['read', 'publish'], 'expires_epoch': 0, 'revoked': False}]"
start_registry

printf '%-34s %12s %14s %8s\n' "upload (new blob, best of 3)" "qel-registry" "sha256+tar -x" "ratio"
peak_upload=""
for mib in 1 8 32; do
    declare -A server=() tools=()
    for run in 1 2 3; do
        make_archives "$mib" "$run"
        for kind in tar tar.gz tar.zst; do
            t="$(seconds_of publish "$work/a.$kind" "$mib.$run.${#kind}")"
            if [ -z "${server[$kind]:-}" ] || [ "$(echo "$t < ${server[$kind]}" | bc -l)" = 1 ]; then server[$kind]="$t"; fi
            t="$(seconds_of hash_and_unpack "$work/a.$kind")"
            if [ -z "${tools[$kind]:-}" ] || [ "$(echo "$t < ${tools[$kind]}" | bc -l)" = 1 ]; then tools[$kind]="$t"; fi
        done
    done
    for kind in tar tar.gz tar.zst; do
        printf '%-34s %10.3f s %12.3f s %7.2fx\n' "$mib MiB $kind ($(stat -c %s "$work/a.$kind") bytes)" \
            "${server[$kind]}" "${tools[$kind]}" "$(echo "${server[$kind]} / ${tools[$kind]}" | bc -l)"
    done
    unset server tools
    [ "$mib" = 32 ] && peak_upload="$(peak_rss_mib)"
done
echo "peak RSS of qel-registry after the uploads up to 32 MiB: $peak_upload MiB"

# Downloads: a 1 MiB release from the uploads and a seeded 256 MiB release.
stop_registry
head -c 268435456 /dev/urandom >"$work/big.bin"
big="$(sha256sum "$work/big.bin" | cut -d' ' -f1)"
mkdir -p "$data/cas/blobs/${big:0:2}"
cp "$work/big.bin" "$data/cas/blobs/${big:0:2}/$big"
chmod 0444 "$data/cas/blobs/${big:0:2}/$big"
edit_document "doc['packages'].append({'name': 'big', 'description': '', 'is_private': False, 'owners': ['admin'],
    'releases': [{'version': '1.0.0', 'sha256': '$big', 'size_bytes': 268435456, 'yanked': False,
    'publisher': 'admin', 'published_epoch': 1, 'binaries': []}]})"
start_registry

mkdir -p "$work/static"
head -c 1048576 /dev/urandom >"$work/static/small.bin"
small="$(sha256sum "$work/static/small.bin" | cut -d' ' -f1)"
stop_registry
mkdir -p "$data/cas/blobs/${small:0:2}"
cp "$work/static/small.bin" "$data/cas/blobs/${small:0:2}/$small"
edit_document "doc['packages'].append({'name': 'small', 'description': '', 'is_private': False, 'owners': ['admin'],
    'releases': [{'version': '1.0.0', 'sha256': '$small', 'size_bytes': 1048576, 'yanked': False,
    'publisher': 'admin', 'published_epoch': 1, 'binaries': []}]})"
start_registry
ln "$work/big.bin" "$work/static/big.bin"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/static" >"$work/python.out" 2>&1 &
pids+=($!)
python_port=""
for _ in $(seq 100); do
    python_port="$(sed -n 's|.*port \([0-9]*\).*|\1|p' "$work/python.out" | head -n 1)"
    [ -n "$python_port" ] && break
    sleep 0.1
done

# rps URL: requests per second that wrk measured over one connection (the registry serves one
# request at a time).
rps() {
    wrk -t1 -c1 -d"${seconds}s" --timeout 30s "$1" | sed -n 's/^Requests\/sec: *\([0-9.]*\)$/\1/p'
}

printf '%-34s %12s %14s %8s\n' "download (wrk, 1 connection)" "qel-registry" "http.server" "ratio"
printf '%-34s %8.1f req/s  (the per-request floor: GET /api/v1/health)\n' "health" \
    "$(rps "http://127.0.0.1:$PORT/api/v1/health")"
for name in small big; do
    server="$(rps "http://127.0.0.1:$PORT/api/v1/packages/$name/1.0.0/download")"
    python="$(rps "http://127.0.0.1:$python_port/$name.bin")"
    printf '%-34s %8.1f req/s %10.1f req/s %7.2fx\n' "$([ $name = small ] && echo 1 || echo 256) MiB" \
        "$server" "$python" "$(echo "$server / $python" | bc -l)"
done
echo "peak RSS of qel-registry during the downloads up to 256 MiB: $(peak_rss_mib) MiB"
