#!/usr/bin/env bash
# Honest latencies of qel-registry alone and beside each admission attack, side by side in one run.
# Every scenario starts its own registry (on a copy of one prepared data directory, under the
# scenario's descriptor limit) and measures the same honest client twice: alone, then while the
# attack is kept up by a second process. The honest client, all on loopback:
#   - 3 publishes of a new 5 MB release, started 2 s apart, each sent at 500 KB/s from 127.0.0.1 with
#     a valid token ("Expect: 100-continue", the body after 1 s without an answer, as curl sends);
#   - 40 GET /api/v1/health from 127.0.0.2, started 0.25 s apart whatever came of the earlier ones.
# The attacks (from 127.0.0.10 on; "limit" is the registry's descriptor limit):
#   bearer    4 addresses x 8 uploads of 32 MiB with made-up bearer tokens, each asking for
#             "100 Continue" and then sending its body at --pace (default 1.03) times the rate that
#             meets a deadline of --deadline seconds from its slot (default 30, the registry's rule
#             when this was written; give the deadline a 32 MiB body gets under the rule measured)
#   cookie    the same with invented session cookies
#   junk      5 addresses x 64 uploads of 32 MiB of random bytes at full speed, with the valid token
#             (a caller that the head check lets through, so that body memory itself is what is
#             shared), limit 1024
#   way-in    one address holding its 64 slots with downloads it never reads and keeping --waiters
#             (default 400) prompt requests waiting (a refused one is replaced at once), limit 1024
#   readers   16 addresses x 64 downloads read at 9 KB/s (a new one whenever one ends, after a
#             refusal's "Retry-After"), limit 1024
#   readers-wide  the same at the default limit, where the slot table grows with the descriptor limit
#   listings  a queue of --keys (default 200,000; at most 1,000,000) keys, then 20 GET /api/v1/queue
#             never read, each after a lease (so every one lists another queue); the VmRSS column
#             shows what they hold
#   burst     bursts of --burst (default 1,000) prompt health requests from one address, the next
#             once all of the last are answered, limit 1024
# How to read the table: per scenario, one row for the publishes and one for the health requests;
# "alone" and "attacked" give the median and the worst latency over every request, a failed request
# counted with the time it took to fail (">": cut, so at least that long); "ratio" is attacked /
# alone (median / worst); "VmRSS" is the registry's highest resident memory during each
# measurement; the last column names every failed request (an unexpected status, a reset, a close
# without an answer, or "no answer in --cut s"), alone, then attacked. Below the table, each
# attack's own requests and how they ended.
# Every request is cut after --cut seconds (default 100) and every attack ends then; the whole run
# takes at most about 10 minutes. Not run by CI: the numbers depend on the machine.
# Usage: bench/registry_admission.sh [qel-registry program, default: a Release build in build-release]
#        [--cut S] [--deadline S] [--pace F] [--keys N] [--waiters N] [--burst N] [scenario...]
#        (scenarios: bearer cookie junk way-in readers readers-wide listings burst; default all)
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
make_work_dir
# start_registry runs $build/bin/qel-registry, whatever the program's own name and place.
build="$work/program"
mkdir -p "$build/bin"
ln -s "$program" "$build/bin/qel-registry"

# The template every scenario copies: the administrator's token and a release to download.
template="$work/template"
token="$(new_token)"
init_registry "$template"
seed_tokens "$template" 1 "$token" admin publish read
head -c 16777216 /dev/urandom >"$work/big.bin"
seed_release "$template" big "$work/big.bin"
rm -f "$template.out"

python3 bench/registry_admission.py --binary "$program" --template "$template" --work "$work" \
    --token "$token" "$@"
