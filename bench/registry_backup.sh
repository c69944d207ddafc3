#!/usr/bin/env bash
# backup_to, RegistryService::restore into a new data directory and restore_from over a data directory
# that holds every blob, of 3,000 releases of 2 KiB to 100 KiB, beside cp -r (and cp -r followed by
# sync) and sha256sum of the same blobs, in one run.
# Usage: bench/registry_backup.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools bc
benchmark_with_inputs "$build" bench_RegistryBackup

copy_and_sync() { cp -r "$1" "$2" && sync; }
hash_all() { find "$1" -type f -exec sha256sum {} + >/dev/null; }

cp_ms="$(ms_of cp -r "$work/data/cas" "$work/cp-copy")"
cp_sync_ms="$(ms_of copy_and_sync "$work/data/cas" "$work/cp-sync-copy")"
hash_ms="$(ms_of hash_all "$work/data/cas")"
for run in BM_BackupIntoNewDirectory BM_RestoreIntoNewDirectory BM_RestoreOverPresentBlobs; do
    ours="$(real_time "$results" "$run/iterations:3")"
    printf '%-27s %8.1f ms; cp -r %.1f ms (ratio %.2f), cp -r + sync %.1f ms (ratio %.2f), sha256sum %.1f ms\n' \
        "$run" "$ours" "$cp_ms" "$(ratio "$ours" "$cp_ms")" "$cp_sync_ms" "$(ratio "$ours" "$cp_sync_ms")" "$hash_ms"
done
