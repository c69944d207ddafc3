#!/usr/bin/env bash
# Runs the package archive and supervised-run benchmarks in one process and prints each beside its
# baseline as a ratio (ours / baseline; below 1 means we are faster).
# Usage: bench/package-archive-ratios.sh [build-dir]   (default: build-release, built if missing)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"
if [ ! -x "$build/bin/bench_PackageArchive" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_PackageArchive -j3 >/dev/null
fi
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bin/bench_PackageArchive" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(prefix):
    b = next(v for k, v in runs.items() if k.startswith(prefix + "/"))
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
pairs = [
    ("BM_RunSupervisedTrue", "BM_PosixSpawnTrue", "1000 runs of /bin/true"),
    ("BM_DeterministicTar", "BM_TarCreate", "tar of 10,000 files of 1 KiB"),
    ("BM_ExtractSafeTar", "BM_TarExtract", "extraction of that tar"),
]
for ours, baseline, what in pairs:
    print(f"{what:32s} {ours:22s} {ms(ours):10.1f} ms   {baseline:18s} {ms(baseline):10.1f} ms   ratio {ms(ours) / ms(baseline):6.2f}")
PY
