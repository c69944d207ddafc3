#!/usr/bin/env bash
# Artifacts of 2.5, 25 and 60 MiB from qel-registry through download_binary_artifact (fetch, SHA-256
# check, durable atomic write) beside `curl -o` plus `sha256sum` of the same file, in one run: best
# wall time of five and peak resident memory of each side per size, with ratios (goal: time within
# 1.2x).
# Usage: bench/registry_download.sh [build dir, default build-release]
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
require_tools curl sha256sum python3 bc
build_release "$build" qel-registry bench_RegistryDownload
make_work_dir

# name and size in bytes of each artifact
sizes=(small:2621440 medium:26214400 large:62914560)
data="$work/data"
init_registry "$data"
for entry in "${sizes[@]}"; do
    name="${entry%%:*}"
    head -c "${entry##*:}" /dev/urandom >"$work/$name.bin"
    seed_release "$data" "$name" "$work/$name.bin"
done
start_registry "$data"

# measured COMMAND...: "SECONDS PEAK_RSS_KIB" of one run of COMMAND (the largest child's peak).
measured() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{time.monotonic() - start:.4f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

printf '%-40s %14s %16s %8s\n' "artifact over plain HTTP" "download_binary" "curl+sha256sum" "ratio"
for entry in "${sizes[@]}"; do
    name="${entry%%:*}"
    mib="$(bc -l <<<"${entry##*:} / 1048576" | sed 's/0*$//; s/\.$//')"
    url="http://127.0.0.1:$PORT/api/v1/packages/$name/1.0.0/download"
    digest="$(sha256_hex <"$work/$name.bin")"
    ours_cmd=("$build/bin/bench_RegistryDownload" "$url" "$digest" "$work/ours.bin")
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    tools_cmd=(sh -c 'curl -s -f -o "$1" "$2" && sha256sum "$1"' sh "$work/curl.bin" "$url")
    best_ours="" best_tools="" rss_ours=0 rss_tools=0
    for _ in 1 2 3 4 5; do
        read -r t rss <<<"$(measured "${ours_cmd[@]}")"
        best_ours="$(lesser "$best_ours" "$t")"
        [ "$rss" -gt "$rss_ours" ] && rss_ours="$rss"
        read -r t rss <<<"$(measured "${tools_cmd[@]}")"
        best_tools="$(lesser "$best_tools" "$t")"
        [ "$rss" -gt "$rss_tools" ] && rss_tools="$rss"
    done
    cmp -s "$work/ours.bin" "$work/$name.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
    printf '%-40s %12.3f s %14.3f s %7.2fx\n' "$mib MiB: wall time (best of 5)" "$best_ours" "$best_tools" \
        "$(ratio "$best_ours" "$best_tools")"
    printf '%-40s %10.1f MiB %12.1f MiB %7.2fx\n' "$mib MiB: peak RSS" "$(bc -l <<<"$rss_ours / 1024")" \
        "$(bc -l <<<"$rss_tools / 1024")" "$(ratio "$rss_ours" "$rss_tools")"
done
