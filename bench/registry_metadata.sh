#!/usr/bin/env bash
# Saving and loading the metadata document beside dd conv=fsync and jq on the same bytes.
# Usage: bench/registry_metadata.sh [build dir, default build-release]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_RegistryMetadata >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bin/bench_RegistryMetadata" --dump-dir "$work"
results="$("$build/bin/bench_RegistryMetadata" --benchmark_format=csv 2>/dev/null | grep '^"BM_')"

ms_of() { echo "$results" | grep "^\"$1\"" | cut -d, -f3; }
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); echo "($end - $start) * 1000" | bc -l; }

for n in 1000 10000; do
    ours="$(ms_of "BM_SaveLocked/$n")"
    dd_ms="$(seconds dd if="$work/save-$n.json" of="$work/copy" bs=1M conv=fsync)"
    size=$(stat -c %s "$work/save-$n.json")
    printf 'save %5d packages (%d bytes): save_locked %.1f ms, dd conv=fsync %.1f ms, ratio %.2f\n' \
        "$n" "$size" "$ours" "$dd_ms" "$(echo "$ours / $dd_ms" | bc -l)"
done
ours="$(ms_of "BM_LoadLocked60MiB/iterations:3")"
jq_ms="$(seconds jq -c . "$work/load-60MiB.json")"
printf 'load %d bytes: load_locked %.1f ms, jq -c . %.1f ms, ratio %.2f\n' \
    "$(stat -c %s "$work/load-60MiB.json")" "$ours" "$jq_ms" "$(echo "$ours / $jq_ms" | bc -l)"
