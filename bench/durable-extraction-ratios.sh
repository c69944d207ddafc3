#!/usr/bin/env bash
# Durable extraction of 10,000 small files on disk, each beside its baseline in one run, as the
# median of several repetitions (ours / baseline; below 1 means we are faster):
#   staged extraction + publish, every file and directory durable   vs  tar -xf + sync   (goal <= 2)
#   isolated extraction (worker, verification, flush) + publish       vs  in-process      (goal <= 1.2)
#   the worker with its default memory cap                            vs  without a cap (on tmpfs)
# The disk directory is ZARN_BENCH_DISK_DIR (default /var/tmp); tmpfs there is refused, as it
# would hide every flush. ZARN_BENCH_REPETITIONS (default 3) sets the repetitions.
# Usage: bench/durable-extraction-ratios.sh [build-dir]   (default: build-release)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
build_release "$build" bench_StagedExtraction bench_IsolatedExtraction zarn-extraction-worker

disk="${ZARN_BENCH_DISK_DIR:-/var/tmp}"
case "$(stat -f -c %T "$disk")" in
    tmpfs | ramfs) echo "$disk is on $(stat -f -c %T "$disk"), not on disk: set ZARN_BENCH_DISK_DIR" >&2; exit 1 ;;
esac
work="$(mktemp -d "$disk/zarn-durable-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
repetitions="${ZARN_BENCH_REPETITIONS:-3}"
echo "disk: $disk ($(stat -f -c %T "$disk")), median of $repetitions"

# run PROGRAM FILTER: the program's medians, in JSON, into $work/PROGRAM.json. Repetitions of the
# paired runs interleave, so that the disk's other writers weigh on both sides alike. The staged
# benchmark also makes its large-file input, which is not measured here: 2 MiB of it will do.
run() {
    TMPDIR="$work/tmp" ZARN_BENCH_ARCHIVE_MIB=2 "$build/bin/$1" --benchmark_filter="$2" \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$work/$1.json" \
        --benchmark_out_format=json >/dev/null 2>&1
}
run bench_StagedExtraction 'BM_(Staged|TarSync)SmallFiles/0/'
run bench_IsolatedExtraction 'BM_Extract_(InProcess|Isolated)/10000/0/|BM_Worker_'

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
medians = {}
for program in ("bench_StagedExtraction", "bench_IsolatedExtraction"):
    for b in json.load(open(f"{work}/{program}.json"))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            medians[b["run_name"].split("/")[0]] = b["real_time"] * scale
rows = [
    ("durable staged extraction", "BM_StagedSmallFiles", "tar -xf + sync", "BM_TarSyncSmallFiles", 2.0),
    ("isolated extraction", "BM_Extract_Isolated", "in-process", "BM_Extract_InProcess", 1.2),
    ("worker, default memory cap", "BM_Worker_RssCapDefault", "no cap", "BM_Worker_RssCapOff", None),
]
for what, ours, base_what, base, goal in rows:
    if ours not in medians or base not in medians:
        print(f"{what:28s} missing (a run failed)")
        continue
    ratio = medians[ours] / medians[base]
    verdict = "" if goal is None else f"   goal <= {goal:.1f}: {'met' if ratio <= goal else 'NOT met'}"
    print(f"{what:28s} {medians[ours]:9.1f} ms   {base_what:15s} {medians[base]:9.1f} ms   ratio {ratio:5.2f}{verdict}")
PY
