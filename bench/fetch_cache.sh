#!/usr/bin/env bash
# The dependency cache beside the plain tools, in one run (best wall time of five, ratios ours/theirs):
#  - a verified archive hit (lock plus one stat, never a hash) beside a bare stat() of its marker;
#  - a 64 MiB archive materialised from a loopback HTTP server (curl, SHA-256 check, durable
#    extraction, marker) beside `curl -o` + `sha256sum` + `tar -xf`;
#  - a binary cache hit on a 64 MiB artifact (hashed at every call) beside `sha256sum` of it.
# Usage: bench/fetch_cache.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools curl sha256sum tar python3 bc
build_release "$build" bench_FetchCache
make_work_dir
bench="$build/bin/bench_FetchCache"

# The archive: 64 files of 1 MiB each; the artifact: 64 MiB.
mkdir -p "$work/tree/pkg" "$work/served"
for i in $(seq 64); do head -c 1048576 /dev/urandom >"$work/tree/pkg/f$i"; done
tar -cf "$work/served/pkg.tar" -C "$work/tree" pkg
head -c 67108864 /dev/urandom >"$work/served/artifact.bin"
archive_sha="$(sha256_hex <"$work/served/pkg.tar")"
artifact_sha="$(sha256_hex <"$work/served/artifact.bin")"
start_static_server "$work/served"
base="http://127.0.0.1:$PYTHON_PORT"

# Archive materialisation, each side on a fresh cache.
best_ours="" best_tools=""
for _ in 1 2 3 4 5; do
    rm -rf "$work/cache" "$work/tools"
    best_ours="$(lesser "$best_ours" "$(seconds_of "$bench" archive "$work/cache" "$base/pkg.tar" "$archive_sha")")"
    mkdir -p "$work/tools/tree"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    t="$(seconds_of sh -c 'curl -s -f -o "$1/pkg.tar" "$2" && sha256sum "$1/pkg.tar" && tar -xf "$1/pkg.tar" -C "$1/tree"' \
        sh "$work/tools" "$base/pkg.tar")"
    best_tools="$(lesser "$best_tools" "$t")"
done
cmp -s "$work/cache/archives/$archive_sha/pkg/f64" "$work/tree/pkg/f64" || { echo "extracted bytes differ" >&2; exit 1; }

# Verified hits: 2000 calls in one process, beside 2000 stat() calls of the marker.
hits=2000
best_hit="" best_stat=""
for _ in 1 2 3 4 5; do
    read -r ours stat_only <<<"$("$bench" archive-hits "$work/cache" "$base/pkg.tar" "$archive_sha" "$hits")"
    best_hit="$(lesser "$best_hit" "$ours")"
    best_stat="$(lesser "$best_stat" "$stat_only")"
done

# Binary cache hits: one process each, beside one sha256sum process.
"$bench" binary "$work/bincache" "$base/artifact.bin" "$artifact_sha"
best_bin="" best_sum=""
for _ in 1 2 3 4 5; do
    best_bin="$(lesser "$best_bin" "$(seconds_of "$bench" binary "$work/bincache" "http://127.0.0.1:1/gone" "$artifact_sha")")"
    best_sum="$(lesser "$best_sum" "$(seconds_of sha256sum "$work/bincache/binaries/$artifact_sha")")"
done

printf '%-46s %14s %14s %8s\n' "dependency cache (best of 5)" "ours" "tools" "ratio"
printf '%-46s %11.2f us %11.2f us %7.2fx\n' "verified archive hit vs stat() of the marker" \
    "$(bc -l <<<"$best_hit * 1000000 / $hits")" "$(bc -l <<<"$best_stat * 1000000 / $hits")" \
    "$(ratio "$best_hit" "$best_stat")"
printf '%-46s %12.3f s %12.3f s %7.2fx\n' "64 MiB archive vs curl -o + sha256sum + tar -xf" \
    "$best_ours" "$best_tools" "$(ratio "$best_ours" "$best_tools")"
printf '%-46s %12.3f s %12.3f s %7.2fx\n' "64 MiB binary cache hit vs sha256sum" \
    "$best_bin" "$best_sum" "$(ratio "$best_bin" "$best_sum")"
