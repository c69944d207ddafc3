#!/usr/bin/env bash
# Publishing and downloads of qel-registry beside the plain tools, in one run:
# - PUT of 1, 8 and 32 MiB source archives (plain, gzip, zstd) against `sha256sum` plus `tar -xf`
#   of the same file (the work a publication must at least do: hash and unpack);
# - wrk GETs of a 1 MiB and a 256 MiB release download against nginx (one worker, sendfile)
#   serving the same files; goal at 256 MiB: at least 0.8x;
# - the server's peak resident memory during the 32 MiB uploads and during the 256 MiB downloads;
# - first, side by side: publishes of a 29 MiB release by this build and by each other build named
#   (another checkout's build directory, such as one from before bodies were spooled), alternating,
#   4 rounds of 5 new releases each, against `sha256sum` plus `dd` with fsync of the same bytes (what
#   the disk itself takes to receive them once and flush them); goal: no slower than the build from
#   before bodies were spooled (which kept them in memory).
# Usage: bench/registry_publishing.sh [build dir, default build-release] [seconds per wrk run, default 5]
#        [other build dir...]; with PUBLISH_SIDE_BY_SIDE_ONLY=1 only the side-by-side publishes run.
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
seconds="${2:-5}"
others=("${@:3}")
side_by_side_only="${PUBLISH_SIDE_BY_SIDE_ONLY:-0}"
require_tools curl zstd gzip python3 bc
[ "$side_by_side_only" = 1 ] || { require_tools wrk; require_nginx; }
build_release "$build" qel-registry
for other in "${others[@]}"; do
    [ -x "$other/bin/qel-registry" ] || { echo "no qel-registry in $other/bin" >&2; exit 1; }
done
make_work_dir

data="$work/data"
token="$(new_token)"


hash_and_unpack() {
    local archive="$1" into="$work/unpack"
    rm -rf "$into" && mkdir -p "$into"
    sha256sum "$archive" >/dev/null
    tar -xf "$archive" -C "$into"
}

# make_archives MIB RUN [tar]: a.tar, a.tar.gz and a.tar.zst (only a.tar with "tar") of a tree of
# text-like data (base64 of random bytes, so compression has work) plus a marker naming the run, so
# that every publication stores a new blob; each archive stays under the 32 MiB body limit.
make_archives() {
    local tree="$work/tree$1"
    if [ ! -f "$tree/pkg/data.txt" ]; then
        mkdir -p "$tree/pkg"
        head -c $((($1 * 1048576 - 65536) * 3 / 4 * 76 / 77)) /dev/urandom | base64 -w 76 >"$tree/pkg/data.txt"
    fi
    echo "run $2" >"$tree/pkg/run.txt"
    tar -C "$tree" -cf "$work/a.tar" pkg
    [ "${3:-}" = tar ] && return 0
    gzip -6 -c "$work/a.tar" >"$work/a.tar.gz"
    zstd -q -3 -f -o "$work/a.tar.zst" "$work/a.tar"
}

# hash_and_store FILE: the disk's own speed for an upload: its SHA-256 and one flushed copy of it.
hash_and_store() {
    sha256sum "$1" >/dev/null
    dd if="$1" of="$work/stored" bs=1M conv=fsync status=none
    rm -f "$work/stored"
}

# side_by_side_publishes: 29 MiB publishes by each build on its own data directory, in rounds that
# alternate which goes first; each round publishes 5 new archives, the same bytes for every build.
side_by_side_publishes() {
    local builds=("$build" "${others[@]}") ports=() servers=() names=() means=() index round publish first
    local contenders=$((${#builds[@]} + 1)) archive
    local -A spent=()
    for index in "${!builds[@]}"; do
        build="${builds[$index]}"
        start_with_token "$work/side$index" "$token" read publish
        ports+=("$PORT")
        servers+=("$REGISTRY_PID")
        names+=("${builds[$index]}")
    done
    build="${builds[0]}"
    names+=("sha256sum + dd conv=fsync")
    for round in 1 2 3 4; do
        for publish in 1 2 3 4 5; do
            make_archives 29 "side $round.$publish" tar
            cp "$work/a.tar" "$work/side-$publish.tar"
        done
        first=$((round % contenders))
        for offset in $(seq 0 $((contenders - 1))); do
            index=$(((first + offset) % contenders))
            for publish in 1 2 3 4 5; do
                archive="$work/side-$publish.tar"
                if [ "$index" = "${#builds[@]}" ]; then
                    t="$(seconds_of hash_and_store "$archive")"
                else
                    PORT="${ports[$index]}"
                    t="$(seconds_of publish_release "$archive" "1.$round.$publish")"
                fi
                spent[$index]="$(echo "${spent[$index]:-0} + $t" | bc -l)"
            done
        done
    done
    for index in $(seq 0 $((contenders - 1))); do means+=("$(echo "${spent[$index]} / 20 * 1000" | bc -l)"); done
    printf '29 MiB release publish (%s bytes), 4 rounds x 5, alternating; mean per publish and ratios:\n' \
        "$(stat -c %s "$work/a.tar")"
    for index in $(seq 0 $((contenders - 1))); do
        printf '  %-40s %7.0f ms' "${names[$index]}" "${means[$index]}"
        for other in $(seq 0 $((contenders - 1))); do
            [ "$other" = "$index" ] || printf '   %.2fx %s' "$(ratio "${means[$index]}" "${means[$other]}")" \
                "$([ "$other" = "${#builds[@]}" ] && echo tools || echo "${names[$other]}")"
        done
        echo
    done
    for index in "${!servers[@]}"; do
        kill "${servers[$index]}" 2>/dev/null || true
        wait "${servers[$index]}" 2>/dev/null || true
    done
}

side_by_side_publishes
[ "$side_by_side_only" = 1 ] && exit 0

start_with_token "$data" "$token" read publish

printf '%-34s %12s %14s %8s\n' "upload (new blob, best of 3)" "qel-registry" "sha256+tar -x" "ratio"
peak_upload=""
for mib in 1 8 32; do
    declare -A server=() tools=()
    for run in 1 2 3; do
        make_archives "$mib" "$run"
        for kind in tar tar.gz tar.zst; do
            t="$(seconds_of publish_release "$work/a.$kind" "$mib.$run.${#kind}")"
            server[$kind]="$(lesser "${server[$kind]:-}" "$t")"
            t="$(seconds_of hash_and_unpack "$work/a.$kind")"
            tools[$kind]="$(lesser "${tools[$kind]:-}" "$t")"
        done
    done
    for kind in tar tar.gz tar.zst; do
        printf '%-34s %10.3f s %12.3f s %7.2fx\n' "$mib MiB $kind ($(stat -c %s "$work/a.$kind") bytes)" \
            "${server[$kind]}" "${tools[$kind]}" "$(ratio "${server[$kind]}" "${tools[$kind]}")"
    done
    unset server tools
    [ "$mib" = 32 ] && peak_upload="$(peak_rss_mib)"
done
echo "peak RSS of qel-registry after the uploads up to 32 MiB: $peak_upload MiB"

# Downloads: seeded releases of 1 MiB and 256 MiB, the same files served by nginx.
stop_registry
mkdir -p "$work/static"
head -c 268435456 /dev/urandom >"$work/static/big.bin"
head -c 1048576 /dev/urandom >"$work/static/small.bin"
seed_release "$data" big "$work/static/big.bin"
seed_release "$data" small "$work/static/small.bin"
start_registry "$data"
start_nginx "$work/static"
# The registry hashes a blob at each download until the blob has been unchanged for 2 s and one
# download has checked it since, and again once that check is 10 minutes old; what is measured are
# the repeated downloads in between (each run here is far shorter than 10 minutes).
sleep 2
for name in small big; do
    curl -s -f -o /dev/null "http://127.0.0.1:$PORT/api/v1/packages/$name/1.0.0/download"
done

# download_rps URL: rps over one connection (the registry serves one request at a time).
download_rps() {
    rps "$1" -t1 -c1 --timeout 30s
}

printf '%-34s %12s %14s %8s\n' "download (wrk, 1 connection)" "qel-registry" "nginx" "ratio"
printf '%-34s %8.1f req/s  (the per-request floor: GET /api/v1/health)\n' "health" \
    "$(download_rps "http://127.0.0.1:$PORT/api/v1/health")"
for name in small big; do
    ours="$(download_rps "http://127.0.0.1:$PORT/api/v1/packages/$name/1.0.0/download")"
    theirs="$(download_rps "http://127.0.0.1:$NGINX_PORT/$name.bin")"
    printf '%-34s %8.1f req/s %10.1f req/s %7.2fx\n' "$([ $name = small ] && echo 1 || echo 256) MiB" \
        "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
done
echo "peak RSS of qel-registry during the downloads up to 256 MiB: $(peak_rss_mib) MiB"
