#!/usr/bin/env bash
# Saving and loading the metadata document beside dd conv=fsync and jq on the same bytes.
# Usage: bench/registry_metadata.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools bc jq
benchmark_with_inputs "$build" bench_RegistryMetadata

for n in 1000 10000; do
    ours="$(real_time "$results" "BM_SaveLocked/$n")"
    dd_ms="$(ms_of dd if="$work/save-$n.json" of="$work/copy" bs=1M conv=fsync)"
    size=$(stat -c %s "$work/save-$n.json")
    printf 'save %5d packages (%d bytes): save_locked %.1f ms, dd conv=fsync %.1f ms, ratio %.2f\n' \
        "$n" "$size" "$ours" "$dd_ms" "$(ratio "$ours" "$dd_ms")"
done
ours="$(real_time "$results" "BM_LoadLocked60MiB/iterations:3")"
jq_ms="$(ms_of jq -c . "$work/load-60MiB.json")"
printf 'load %d bytes: load_locked %.1f ms, jq -c . %.1f ms, ratio %.2f\n' \
    "$(stat -c %s "$work/load-60MiB.json")" "$ours" "$jq_ms" "$(ratio "$ours" "$jq_ms")"
