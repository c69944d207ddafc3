#!/usr/bin/env bash
# Pushes 1 GiB through `cat` with communicate_blocking and with python3's
# subprocess.run(input=..., capture_output=True) in one run; prints both throughputs, their ratio,
# and our peak RSS while capturing 64 MiB (measured in a process of its own).
# Usage: bench/communicate_vs_python.sh [build-directory]   (default: build-rel, a Release build)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-rel}"
program="$build/bin/bench_process_communicate"
build_if_missing "$build" bench_process_communicate

ours="$(benchmark_value "$program" BM_CommunicateThroughCat bytes_per_second)"
rss="$(benchmark_value "$program" BM_Capture64MiB peak_rss_mib)"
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
