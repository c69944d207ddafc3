#!/usr/bin/env bash
# Pushes 1 GiB through `cat` with communicate_blocking and with python3's
# subprocess.run(input=..., capture_output=True) in one run; prints both throughputs, their ratio,
# and our peak RSS while capturing 64 MiB (measured in a process of its own).
# Usage: bench/communicate_vs_python.sh [build-directory]   (default: build-rel, a Release build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-rel}"
program="$build/bin/bench_process_communicate"
if [ ! -x "$program" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_process_communicate -j 3 >/dev/null
fi

ours=$("$program" --benchmark_filter=BM_CommunicateThroughCat --benchmark_format=json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
rss=$("$program" --benchmark_filter=BM_Capture64MiB --benchmark_format=json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["peak_rss_mib"])')
theirs=$(python3 - <<'PY'
import subprocess, time
payload = b"x" * (1 << 30)
start = time.monotonic()
done = subprocess.run(["cat"], input=payload, capture_output=True)
elapsed = time.monotonic() - start
assert len(done.stdout) == len(payload)
print(len(payload) / elapsed)
PY
)
python3 - "$ours" "$theirs" "$rss" <<'PY'
import sys
ours, theirs, rss = (float(v) for v in sys.argv[1:])
print(f"communicate_blocking: {ours / 2**20:.0f} MiB/s")
print(f"python3 subprocess.run: {theirs / 2**20:.0f} MiB/s")
print(f"throughput ratio (ours / python): {ours / theirs:.2f}")
print(f"peak RSS while capturing 64 MiB: {rss:.0f} MiB")
PY
