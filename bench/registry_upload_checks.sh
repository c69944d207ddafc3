#!/usr/bin/env bash
# The upload check of qel-registry beside the plain tools, in one run (best of 5 each):
# - publishing a gzip of 5,000 small files (whose check extracts every one of them) against
#   `tar -xzf` of the same archive without any sync;
# - publishing a 32 MiB release against `openssl dgst -sha256` + `tar -x` + `cp` + `sync` of the
#   same archive (the least a durable publication does: hash, unpack, store, flush);
# - the refusal of a gzip of five files of 500 MiB of zeros (2.5 GB unpacked, about 11 MB sent), whose
#   declared sizes cross the 2 GiB total, against `gzip -dc` of it, with the bytes the registry
#   wrote to storage meanwhile (the staged upload and the audit entry, not the archive's files);
# - how long the largest checks hold the registry: the acceptance of a densest gzip of four such
#   files (2000 MiB unpacked, within every limit, about 2 MB sent) and the refusal of one of five,
#   each with the wait of a health request sent while the check runs (uploads are checked one at a
#   time while other requests wait).
# Every publication stores a new release and blob. Goals: at most 1.3x, 1.2x and 1x.
# Usage: bench/registry_upload_checks.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools curl openssl tar gzip bc
build_release "$build" qel-registry
make_work_dir

data="$work/data"
token="$(new_token)"
runs=5

untar_gzip() {
    rm -rf "$work/unpack" && mkdir -p "$work/unpack"
    tar -xzf "$1" -C "$work/unpack"
}

hash_untar_copy_sync() {
    rm -rf "$work/unpack" "$work/copy" && mkdir -p "$work/unpack"
    openssl dgst -sha256 "$1" >/dev/null
    tar -xf "$1" -C "$work/unpack"
    cp "$1" "$work/copy"
    sync
}

# small_files_archive RUN: 5,000 files of a few dozen bytes in 50 directories, plus a marker naming the run.
small_files_archive() {
    local tree="$work/small"
    if [ ! -d "$tree/pkg" ]; then
        for d in $(seq 50); do
            mkdir -p "$tree/pkg/d$d"
            for f in $(seq 100); do echo "file $f of directory $d" >"$tree/pkg/d$d/f$f.txt"; done
        done
    fi
    echo "run $1" >"$tree/pkg/d1/f1.txt"
    tar -C "$tree" -czf "$work/small.tar.gz" pkg
}

# big_archive RUN: one tar of just under 32 MiB (the registry's body limit) of incompressible data.
big_archive() {
    local tree="$work/big"
    if [ ! -f "$tree/pkg/data.bin" ]; then
        mkdir -p "$tree/pkg"
        head -c $((32 * 1048576 - 65536)) /dev/urandom >"$tree/pkg/data.bin"
    fi
    echo "run $1" >"$tree/pkg/run.txt"
    tar -C "$tree" -cf "$work/big.tar" pkg
}

gunzip_only() {
    gzip -dc "$1" >/dev/null
}

# zeros_archive COUNT LEVEL: COUNT ustar entries of 500 MiB of zeros each, gzipped at LEVEL (about
# 2.2 MB each at 1, 0.5 MB at 9), as zeros<COUNT>-<LEVEL>.tar.gz.
zeros_archive() {
    python3 - "$1" <<'PY' | gzip "-$2" >"$work/zeros$1-$2.tar.gz"
import sys, tarfile
out, mib = sys.stdout.buffer, bytes(1 << 20)
for i in range(int(sys.argv[1])):
    info = tarfile.TarInfo(f"pkg/zeros{i}.bin")
    info.size, info.mode = 500 << 20, 0o644
    out.write(info.tobuf(tarfile.USTAR_FORMAT))
    for _ in range(500):
        out.write(mib)
out.write(bytes(10240))
PY
}

# storage_written: the bytes the registry has caused to be written to storage so far.
storage_written() {
    awk '/^write_bytes:/ { print $2 }' "/proc/$REGISTRY_PID/io"
}

start_with_token "$data" "$token" read publish

# compare WHAT MAKE ARCHIVE BASELINE MAJOR NOTE: best of $runs publications of ARCHIVE (remade by
# MAKE RUN before each, so that each is a new blob) against BASELINE ARCHIVE, as one line.
compare() {
    local what="$1" make="$2" archive="$3" baseline="$4" major="$5" note="$6" ours="" theirs="" run
    for run in $(seq $runs); do
        "$make" "$run"
        ours="$(lesser "$ours" "$(seconds_of publish_release "$archive" "$major.0.$run")")"
        theirs="$(lesser "$theirs" "$(seconds_of "$baseline" "$archive")")"
    done
    printf '%-44s %10.3f s %14.3f s %7.2fx  (%s)\n' "$what, $(stat -c %s "$archive") bytes" "$ours" "$theirs" \
        "$(ratio "$ours" "$theirs")" "$note"
}

printf '%-44s %12s %16s %8s\n' "best of $runs" "qel-registry" "plain tools" "ratio"
compare "5,000 files gzip" small_files_archive "$work/small.tar.gz" untar_gzip 1 "tar -xzf, no sync; goal <= 1.3x"
compare "32 MiB release tar" big_archive "$work/big.tar" hash_untar_copy_sync 2 \
    "openssl dgst + tar -x + cp + sync; goal <= 1.2x"

zeros_archive 5 1
ours="" theirs="" written=""
for _ in 1 2 3; do
    before="$(storage_written)"
    ours="$(lesser "$ours" "$(seconds_of publish_release "$work/zeros5-1.tar.gz" 3.0.0 422)")"
    written="$(($(storage_written) - before))"
    theirs="$(lesser "$theirs" "$(seconds_of gunzip_only "$work/zeros5-1.tar.gz")")"
done
printf '%-44s %10.3f s %14.3f s %7.2fx  (%s)\n' "2.5 GB of zeros refused, $(stat -c %s "$work/zeros5-1.tar.gz") bytes" \
    "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "gzip -dc; goal <= 1x"
printf '%-44s %10.1f MiB\n' "  written by the registry for that refusal" "$(bc -l <<<"$written / 1048576")"

# health_seconds: the seconds GET /api/v1/health takes to be answered.
health_seconds() {
    seconds_of curl -s -f -o /dev/null "http://127.0.0.1:$PORT/api/v1/health"
}

# held ARCHIVE VERSION STATUS WHAT: one publication of ARCHIVE, and the wait of a health request sent
# 0.2 s after it, when the upload has arrived and its check runs; as one line.
held() {
    local start upload wait_file="$work/health.wait"
    start="$(date +%s.%N)"
    publish_release "$1" "$2" "$3" &
    upload=$!
    sleep 0.2
    health_seconds >"$wait_file"
    wait "$upload"
    printf '%-44s %10.3f s   health request sent meanwhile waited %.3f s\n' "$4, $(stat -c %s "$1") bytes" \
        "$(echo "$(date +%s.%N) - $start" | bc -l)" "$(cat "$wait_file")"
}

zeros_archive 4 9
zeros_archive 5 9
echo "how long one check holds the registry (uploads are checked one at a time):"
held "$work/zeros4-9.tar.gz" 4.0.0 201 "2000 MiB of zeros accepted"
held "$work/zeros5-9.tar.gz" 4.0.1 422 "2.5 GB of zeros refused"
echo "  (health alone: $(printf '%.3f' "$(health_seconds)") s)"
