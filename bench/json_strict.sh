#!/usr/bin/env bash
# Strict JSON on the registry's own metadata document (1,000, 10,000 and 30,000 packages) beside
# RapidJSON on the same bytes in one run: parse (RapidJSON validating UTF-8) as a speed ratio,
# serialize as GB/s against the 1 GB/s goal and as a ratio to RapidJSON's writer.
# Usage: bench/json_strict.sh [build dir, default build-release] [repeats, default 5]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
repeats="${2:-5}"
build_release "$build" bench_json_strict bench_RegistryMetadata
make_work_dir
"$build/bin/bench_RegistryMetadata" --dump-dir "$work"

printf '%-16s %9s | %10s %10s %8s | %10s %10s %8s %8s\n' document MB 'parse ms' 'rapid ms' 'x rapid' \
    'ser. ms' 'rapid ms' 'x rapid' 'GB/s'
for name in save-1000 save-10000 load-60MiB; do
    "$build/bin/bench_json_strict" --measure "$work/$name.json" "$repeats" | python3 -c '
import json, sys
r = json.load(sys.stdin)
mb = r["bytes"] / 1e6
p, rp = r["parse_seconds"], r["rapidjson_parse_seconds"]
s, rs = r["serialize_seconds"], r["rapidjson_serialize_seconds"]
gbps = r["written_bytes"] / s / 1e9
print(f"{sys.argv[1]:<16} {mb:9.1f} | {p*1e3:10.1f} {rp*1e3:10.1f} {rp/p:8.2f} | {s*1e3:10.1f} {rs*1e3:10.1f} {rs/s:8.2f} {gbps:8.2f}")
' "$name"
done
echo 'x rapid: RapidJSON time / strict time (above 1: strict faster); goals: parse x rapid >= 1, serialize >= 1 GB/s'
