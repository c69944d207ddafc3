#!/usr/bin/env bash
# Runs the file-primitive benchmarks in one process and prints each against its shell baseline
# as a ratio (ours / baseline; below 1 means we are faster).
# Usage: bench/filesystem-ratios.sh [build-dir]   (default: build-release, built if missing)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
if [ ! -x "$build/bin/bench_FileSystem" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_FileSystem -j3 >/dev/null
fi
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bin/bench_FileSystem" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = runs[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
pairs = [
    ("BM_ReplaceFile/durable/1024/real_time", "BM_ShellDdFsyncMv/1024/real_time"),
    ("BM_ReplaceFile/none/1024/real_time", "BM_ShellDdFsyncMv/1024/real_time"),
    ("BM_ReplaceFile/durable/67108864/real_time", "BM_ShellDdFsyncMv/67108864/real_time"),
    ("BM_ReplaceFile/none/67108864/real_time", "BM_ShellDdFsyncMv/67108864/real_time"),
    ("BM_ReadFileBounded/real_time", "BM_ShellCat/real_time"),
    ("BM_ReadFileReservedVariant/real_time", "BM_ShellCat/real_time"),
    ("BM_TempDirRemoveTree/iterations:10/real_time", "BM_ShellRmRf/iterations:10/real_time"),
]
for ours, baseline in pairs:
    print(f"{ours:48s} {ms(ours):10.3f} ms   {baseline:40s} {ms(baseline):10.3f} ms   ratio {ms(ours) / ms(baseline):6.3f}")
PY
