#!/usr/bin/env bash
# Build-cache PUT and GET beside sha256sum plus dd conv=fsync of the same bytes, and backup_to of
# 1,000 releases beside cp -r of the same blobs (and cp -r followed by sync), in one run.
# Usage: bench/registry_build_cache.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools bc
benchmark_with_inputs "$build" bench_RegistryBuildCache

hash_and_sync() { sha256sum "$1" && dd if="$1" of="$work/copy" bs=1M conv=fsync && rm -f "$work/copy"; }
copy_and_sync() { cp -r "$1" "$2" && sync; }

for size in 4096 1048576 16777216; do
    base="$(ms_of hash_and_sync "$work/object-$size")"
    put="$(real_time "$results" "BM_CasPut/$size/iterations:$(case $size in 4096) echo 500 ;; 1048576) echo 40 ;; *) echo 5 ;; esac)")"
    get="$(real_time "$results" "BM_CasGet/$size")"
    printf 'CAS %8d bytes: PUT %.3f ms, GET %.3f ms, sha256sum + dd conv=fsync %.3f ms; PUT ratio %.2f, GET ratio %.2f\n' \
        "$size" "$put" "$get" "$base" "$(ratio "$put" "$base")" "$(ratio "$get" "$base")"
done
ours="$(real_time "$results" "BM_Backup1000Releases/iterations:3")"
cp_ms="$(ms_of cp -r "$work/data/cas" "$work/cp-copy")"
cp_sync_ms="$(ms_of copy_and_sync "$work/data/cas" "$work/cp-sync-copy")"
printf 'backup_to 1000 releases: %.1f ms, cp -r %.1f ms (ratio %.2f), cp -r + sync %.1f ms (ratio %.2f)\n' \
    "$ours" "$cp_ms" "$(ratio "$ours" "$cp_ms")" "$cp_sync_ms" "$(ratio "$ours" "$cp_sync_ms")"
