#!/usr/bin/env bash
# Requests per second of qel-registry under wrk, all in one run: index.html and a 1 MiB .js from its
# web root beside `python3 -m http.server` serving the same files, and a package search
# (GET /api/v1/packages?q=...) over 10,000 stored packages beside GET /api/v1/health, and a one-hit
# search over 100,000 packages beside GET /api/v1/packages/{name} of that registry. Prints ratios.
# Usage: bench/registry_catalogue.sh [build dir, default build-release] [seconds per run, default 5]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
seconds="${2:-5}"
require_tools wrk bc
build_release "$build" qel-registry
make_work_dir

line() { printf '%-52s %10.0f req/s%s\n' "$1" "$2" "${3:-}"; }

mkdir -p "$work/web"
printf '<!doctype html><html><head><title>registry</title></head><body></body></html>\n' >"$work/web/index.html"
head -c 1048576 /dev/zero | tr '\0' 'a' >"$work/web/app.js"
start_static_server "$work/web"

dir="$work/data"
init_registry "$dir"
edit_document "$dir" '
import hashlib
doc["packages"] = [{"name": "pkg-%05d" % i, "description": "package number %d of the benchmark" % i,
                    "is_private": i % 10 == 0, "owners": ["admin"],
                    "releases": [{"version": "1.0.%d" % r, "sha256": hashlib.sha256(b"%d-%d" % (i, r)).hexdigest(),
                                  "size_bytes": 1000, "yanked": False, "publisher": "admin",
                                  "published_epoch": 1700000000, "binaries": []} for r in range(3)]}
                   for i in range(10000)]'
start_registry "$dir" --web-root "$work/web"
base="http://127.0.0.1:$PORT"
curl -sf "$base/api/v1/packages?q=pkg-0999" | grep -q '"total":9,' || { echo "search answered wrongly" >&2; exit 1; }

py_index="$(rps "http://127.0.0.1:$PYTHON_PORT/index.html")"
py_js="$(rps "http://127.0.0.1:$PYTHON_PORT/app.js")"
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

# 100,000 packages of one release each: a search with one hit beside the detail of that package.
stop_registry
large="$work/data-large"
init_registry "$large"
edit_document "$large" '
import hashlib
doc["packages"] = [{"name": "pkg-%06d" % i, "description": "package number %d of the benchmark" % i,
                    "is_private": i % 10 == 0, "owners": ["admin"],
                    "releases": [{"version": "1.0.0", "sha256": hashlib.sha256(b"%d" % i).hexdigest(),
                                  "size_bytes": 1000, "yanked": False, "publisher": "admin",
                                  "published_epoch": 1700000000, "binaries": []}]}
                   for i in range(100000)]'
start_registry "$large"
base="http://127.0.0.1:$PORT"
curl -sf "$base/api/v1/packages?q=pkg-054321" | grep -q '"total":1,' || { echo "search answered wrongly" >&2; exit 1; }
detail="$(rps "$base/api/v1/packages/pkg-054321")"
one_hit="$(rps "$base/api/v1/packages?q=pkg-054321")"
line "qel-registry, GET /api/v1/packages/{name} at 100,000" "$detail" "  (reference)"
line "qel-registry, search over 100,000 packages (1 hit)" "$one_hit" "  ratio $(ratio "$one_hit" "$detail")"
