#!/usr/bin/env bash
# Build-cache PUT and GET beside sha256sum plus dd conv=fsync of the same bytes, and backup_to of
# 1,000 releases beside cp -r of the same blobs (and cp -r followed by sync), in one run.
# Usage: bench/registry_build_cache.sh [build dir, default build-release]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_RegistryBuildCache >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bin/bench_RegistryBuildCache" --dump-dir "$work"
results="$("$build/bin/bench_RegistryBuildCache" --benchmark_format=csv 2>/dev/null | grep '^"BM_')"

ms_of() { echo "$results" | grep "^\"$1\"" | cut -d, -f3; }
ms() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); echo "($end - $start) * 1000" | bc -l; }
hash_and_sync() { sha256sum "$1" && dd if="$1" of="$work/copy" bs=1M conv=fsync && rm -f "$work/copy"; }
copy_and_sync() { cp -r "$1" "$2" && sync; }

for size in 4096 1048576 16777216; do
    base="$(ms hash_and_sync "$work/object-$size")"
    put="$(ms_of "BM_CasPut/$size/iterations:$(case $size in 4096) echo 500 ;; 1048576) echo 40 ;; *) echo 5 ;; esac)")"
    get="$(ms_of "BM_CasGet/$size")"
    printf 'CAS %8d bytes: PUT %.3f ms, GET %.3f ms, sha256sum + dd conv=fsync %.3f ms; PUT ratio %.2f, GET ratio %.2f\n' \
        "$size" "$put" "$get" "$base" "$(echo "$put / $base" | bc -l)" "$(echo "$get / $base" | bc -l)"
done
ours="$(ms_of "BM_Backup1000Releases/iterations:3")"
cp_ms="$(ms cp -r "$work/data/cas" "$work/cp-copy")"
cp_sync_ms="$(ms copy_and_sync "$work/data/cas" "$work/cp-sync-copy")"
printf 'backup_to 1000 releases: %.1f ms, cp -r %.1f ms (ratio %.2f), cp -r + sync %.1f ms (ratio %.2f)\n' \
    "$ours" "$cp_ms" "$(echo "$ours / $cp_ms" | bc -l)" "$cp_sync_ms" "$(echo "$ours / $cp_sync_ms" | bc -l)"
