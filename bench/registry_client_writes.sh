#!/usr/bin/env bash
# The registry client's write side beside curl against the same qel-registry, in one run:
# - publish_package_archive of 1 MiB and 16 MiB tar archives (read, hash, one PUT) beside
#   `sha256sum` plus `curl -X PUT --data-binary @file` with the same headers; best of five, each run
#   a new release, so both sides make the registry do the same work;
# - lease, renew and result round trips per second: ROUNDS of them in one process beside the same
#   three requests made with curl in a shell loop.
# Usage: bench/registry_client_writes.sh [build dir, default build-release] [rounds, default 100]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
rounds="${2:-100}"
require_tools curl sha256sum tar bc timeout
build_release "$build" qel-registry bench_RegistryClientWrites
make_work_dir

data="$work/data"
token="$(new_token)"
start_with_token "$data" "$token" admin publish read
base="http://127.0.0.1:$PORT"
client="$build/bin/bench_RegistryClientWrites"

# make_archive NAME BYTES: a tar of one incompressible file of BYTES, in $work/NAME.tar.
make_archive() {
    mkdir -p "$work/$1"
    head -c "$2" /dev/urandom >"$work/$1/payload"
    tar -C "$work" -cf "$work/$1.tar" "$1"
}

# curl_publish ARCHIVE VERSION: what the client does, with the tools: hash, then PUT with the same
# headers (no Expect, no Content-Type).
curl_publish() {
    local digest status
    digest="$(sha256_hex <"$1")"
    status="$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary @"$1" -H 'Expect:' -H 'Content-Type:' \
        -H "Authorization: Bearer $token" -H "X-Content-SHA256: $digest" "$base/api/v1/packages/bench/$2")"
    [ "$status" = 201 ] || { echo "curl publish answered $status" >&2; exit 1; }
}

make_archive small 1044480
make_archive large 16756736
printf '%-36s %12s %14s %8s\n' "publish (new release, best of 5)" "client" "sha256+curl" "ratio"
for name in small large; do
    ours="" tools=""
    for run in 1 2 3 4 5; do
        t="$(seconds_of "$client" publish "$base" "$token" "1.$run.0-$name" "$work/$name.tar")"
        ours="$(lesser "$ours" "$t")"
        t="$(seconds_of curl_publish "$work/$name.tar" "2.$run.0-$name")"
        tools="$(lesser "$tools" "$t")"
    done
    printf '%-36s %10.3f s %12.3f s %7.2fx\n' "$name.tar ($(stat -c %s "$work/$name.tar") bytes)" \
        "$ours" "$tools" "$(ratio "$ours" "$tools")"
done

# One action record to lease over and over: each result stores it again and ends the lease.
key="$(printf 'bench action' | sha256_hex)"
curl -s -f -o /dev/null -X PUT --data-binary "{\"action_key\":\"$key\"}" -H "Authorization: Bearer $token" \
    "$base/api/v1/cas/actions/$key"
worker="$(curl -s -f -X POST --data-binary '{"platform":"bench"}' -H "Authorization: Bearer $token" \
    "$base/api/v1/workers" | sed -n 's/.*"worker_id":"\([^"]*\)".*/\1/p')"
[ -n "$worker" ] || { echo "worker registration failed" >&2; exit 1; }

# curl_rounds COUNT: COUNT lease, renew and result round trips with curl, one process per request.
curl_rounds() {
    local i lease_token auth="Authorization: Bearer $token" json='Content-Type: application/json'
    local record="{\"action_key\":\"$key\"}"
    for ((i = 0; i < $1; i++)); do
        lease_token="$(curl -s -f -X POST -H "$auth" -H "$json" "$base/api/v1/actions/lease" \
            --data-binary "{\"action_key\":\"$key\",\"worker_id\":\"$worker\",\"lease_seconds\":60}" |
            sed -n 's/.*"lease_token":"\([0-9a-f]*\)".*/\1/p')"
        curl -s -f -o /dev/null -X POST -H "$auth" -H "$json" "$base/api/v1/actions/$key/renew" \
            --data-binary "{\"lease_token\":\"$lease_token\",\"lease_seconds\":120}"
        curl -s -f -o /dev/null -X POST -H "$auth" -H "$json" "$base/api/v1/actions/$key/result" \
            --data-binary "{\"lease_token\":\"$lease_token\",\"record\":$record}"
    done
}
export -f curl_rounds
export base token key worker

# bounded_seconds COMMAND...: wall seconds of COMMAND, which must finish within two minutes (the
# script stops otherwise); run in this shell, so that a failure stops the script.
bounded_seconds() {
    local start end
    start="$(date +%s.%N)"
    timeout 120 "$@" >/dev/null
    end="$(date +%s.%N)"
    elapsed="$(echo "$end - $start" | bc -l)"
}
bounded_seconds "$client" leases "$base" "$token" "$key" "$worker" "$rounds"
ours="$elapsed"
# shellcheck disable=SC2016 # the inner shell expands its own argument
bounded_seconds bash -c 'curl_rounds "$1"' curl_rounds "$rounds"
tools="$elapsed"
ours_rate="$(echo "$rounds / $ours" | bc -l)"
tools_rate="$(echo "$rounds / $tools" | bc -l)"
printf '%-36s %12s %14s %8s\n' "lease+renew+result ($rounds rounds)" "client" "curl loop" "ratio"
printf '%-36s %8.1f /s %10.1f /s %7.2fx\n' "round trips per second" "$ours_rate" "$tools_rate" \
    "$(ratio "$ours_rate" "$tools_rate")"
