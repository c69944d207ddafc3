#!/usr/bin/env bash
# Saving the metadata document beside a bare durable atomic replace of the same bytes (1,000, 10,000
# and 100,000 packages, goal: ratio <= 1.5 and flat), and loading it (30,000 packages, or 100,000
# tokens) beside jq on the same bytes.
# Usage: bench/registry_metadata.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools bc jq
# The disk is shared with whatever else runs: each figure is the median of five runs.
benchmark_with_inputs "$build" bench_RegistryMetadata --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

for n in 1000 10000 100000; do
    ours="$(real_time "$results" "BM_SaveLocked/${n}_median")"
    replace="$(real_time "$results" "BM_AtomicReplace/${n}_median")"
    first="$(real_time "$results" "BM_FirstSaveLocked/${n}/iterations:2_median")"
    printf 'save %6d packages: save_locked %8.1f ms, atomic replace %8.1f ms, ratio %.2f (first save after start %.1f ms, ratio %.2f)\n' \
        "$n" "$ours" "$replace" "$(ratio "$ours" "$replace")" "$first" "$(ratio "$first" "$replace")"
done
ours="$(real_time "$results" "BM_LoadLocked60MiB/iterations:3_median")"
jq_ms="$(ms_of jq -c . "$work/load-60MiB.json")"
printf 'load %d bytes: load_locked %.1f ms, jq -c . %.1f ms, ratio %.2f\n' \
    "$(stat -c %s "$work/load-60MiB.json")" "$ours" "$jq_ms" "$(ratio "$ours" "$jq_ms")"
ours="$(real_time "$results" "BM_LoadLockedNeverExpiringTokens/iterations:5_median")"
jq_ms="$(ms_of jq -c . "$work/load-tokens.json")"
printf 'load %d bytes of 100,000 tokens: load_locked %.1f ms, jq -c . %.1f ms, ratio %.2f\n' \
    "$(stat -c %s "$work/load-tokens.json")" "$ours" "$jq_ms" "$(ratio "$ours" "$jq_ms")"
