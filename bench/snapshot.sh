#!/usr/bin/env bash
# Snapshot capture and freshness over a copy of the system's include and documentation directories,
# side by side with the shell tools in one run, printed as ratios:
#   capture without materialising   vs  find | xargs sha256sum (serial, and -P$(nproc))
#     (capture hashes every file twice, once more to revalidate: expect about 1.5-2x the serial time)
#   capture with materialising      vs  cp -a --reflink=auto + sha256sum over the copy (aim: <= 2.5x)
#     (each file is hashed three times: its blob, revalidation, and its tree copy before publication;
#     the last two spread over the hardware threads)
#   freshness check                 vs  sha256sum -c
# Usage: bench/snapshot.sh [source directory...] (default /usr/include /usr/share/doc)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools sha256sum xargs find bc
[ $# -gt 0 ] || set -- /usr/include /usr/share/doc

build_release build-bench bench_Snapshot
bench="$PWD/build-bench/bin/bench_Snapshot"

make_work_dir
tree="$work/tree"
mkdir -p "$tree"
for source in "$@"; do cp -a "$source" "$tree/$(basename "$source")"; done
files="$(find "$tree" -type f | wc -l)"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache for every contender
echo "tree: $files files, $(du -sh "$tree" | cut -f1)"

ours() {  # prints the seconds of one bench_Snapshot run
    "$bench" "$@" | sed -E 's/^[0-9a-f]{64} seconds=([0-9.]+)$/\1/'
}
hash_serial() { find "$tree" -type f -print0 | xargs -0 sha256sum; }
hash_parallel() { find "$tree" -type f -print0 | xargs -0 -P"$(nproc)" -n 256 sha256sum; }
copy_and_hash() {
    cp -a --reflink=auto "$tree" "$work/copy"
    find "$work/copy" -type f -print0 | xargs -0 sha256sum
}

capture_s="$(ours --capture "$tree" "$work/store-unused" 0)"
serial_s="$(seconds_of hash_serial)"
parallel_s="$(seconds_of hash_parallel)"
printf 'capture (not materialising) %8.3f s\n' "$capture_s"
printf '  sha256sum serial          %8.3f s  ratio ours/tool %5.2f\n' "$serial_s" "$(ratio "$capture_s" "$serial_s")"
printf '  sha256sum -P%-2d            %8.3f s  ratio ours/tool %5.2f\n' "$(nproc)" "$parallel_s" \
    "$(ratio "$capture_s" "$parallel_s")"

materialise_s="$(ours --capture "$tree" "$work/store" 1)"
copy_s="$(seconds_of copy_and_hash)"
printf 'capture (materialising)     %8.3f s\n' "$materialise_s"
printf '  cp -a + sha256sum         %8.3f s  ratio ours/tool %5.2f\n' "$copy_s" "$(ratio "$materialise_s" "$copy_s")"

(cd "$tree" && find . -type f -print0 | xargs -0 sha256sum >"$work/sums")
fresh_s="$(ours --fresh "$tree")"
check_s="$(seconds_of bash -c "cd '$tree' && sha256sum --quiet -c '$work/sums'")"
printf 'freshness check             %8.3f s\n' "$fresh_s"
printf '  sha256sum -c              %8.3f s  ratio ours/tool %5.2f\n' "$check_s" "$(ratio "$fresh_s" "$check_s")"
