#!/usr/bin/env bash
# Requests per second of qel-registry under wrk: GET /api/v1/health and an authenticated
# GET /api/v1/auth/me with 10, 10,000 and 100,000 stored tokens (the token lookup should stay flat:
# each count is also given as a ratio to 10 tokens), beside `python3 -m http.server` serving a small
# file, all in one run; then derive_password_hash beside 20,001 OpenSSL calls.
# Usage: bench/registry_auth.sh [build dir, default build-release] [seconds per run, default 5]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
seconds="${2:-5}"
require_tools wrk bc
build_release "$build" qel-registry bench_RegistryCredentials
make_work_dir

mkdir -p "$work/static"
printf '{"status":"ok","schema_version":1}\n' >"$work/static/health.json"
start_static_server "$work/static"
python_rps="$(rps "http://127.0.0.1:$PYTHON_PORT/health.json")"
printf '%-40s %10.0f req/s  (reference)\n' "python3 -m http.server, small file" "$python_rps"

token="$(new_token)"
for count in 10 10000 100000; do
    dir="$work/data-$count"
    init_registry "$dir"
    seed_tokens "$dir" "$count" "$token" read
    start_registry "$dir"
    if [ "$count" -eq 10 ]; then
        health="$(rps "http://127.0.0.1:$PORT/api/v1/health")"
        printf '%-40s %10.0f req/s  ratio %.2f\n' "qel-registry GET /api/v1/health" "$health" \
            "$(ratio "$health" "$python_rps")"
    fi
    me="$(rps "http://127.0.0.1:$PORT/api/v1/auth/me" -H "Authorization: Bearer $token")"
    [ "$count" -eq 10 ] && me_at_10="$me"
    printf '%-40s %10.0f req/s  ratio %.2f  (to 10 tokens %.2f)\n' "qel-registry GET /api/v1/auth/me, $count tokens" \
        "$me" "$(ratio "$me" "$python_rps")" "$(ratio "$me" "$me_at_10")"
    stop_registry
done

results="$(benchmark_csv "$build/bin/bench_RegistryCredentials")"
ours="$(real_time "$results" BM_DerivePasswordHash)"
openssl="$(real_time "$results" BM_OpenSsl20001Sha256)"
printf 'derive_password_hash %.2f ms, 20,001 direct OpenSSL SHA-256 %.2f ms, ratio %.2f\n' \
    "$ours" "$openssl" "$(ratio "$ours" "$openssl")"
