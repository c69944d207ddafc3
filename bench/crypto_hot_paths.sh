#!/usr/bin/env bash
# The built-in hash engines and PBKDF2 beside OpenSSL in one run: SHA-256, SHA-512 and
# BLAKE2b-512 throughput on 1 MiB buffers (also SHA-256 and SHA-512 with the portable code
# forced) and PBKDF2-HMAC-SHA256 at 100,000 iterations, each printed as the built-in rate over
# OpenSSL's next to its goal. Every benchmark runs REPS (default 10) short times, the runs of all
# of them shuffled together, and the median run of each counts, so that a busy machine lowers
# neither side more than the other.
# Usage: bench/crypto_hot_paths.sh [build-dir]   (default: build-bench, built here)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-bench}"
reps="${REPS:-10}"
runs=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2)

build_release "$build" bench_Crypto bench_Keyed
make_work_dir
"$build/bin/bench_Crypto" --benchmark_filter='^Throughput1MiB/(Sha256|Sha512|Blake2b512)/' "${runs[@]}" \
    --benchmark_out="$work/hash.json" --benchmark_out_format=json >/dev/null 2>&1
"$build/bin/bench_Keyed" --benchmark_filter='^Pbkdf2' "${runs[@]}" \
    --benchmark_out="$work/pbkdf2.json" --benchmark_out_format=json >/dev/null 2>&1

python3 - "$work/hash.json" "$work/pbkdf2.json" <<'PY'
import json, statistics, sys
rates = {}
for path in sys.argv[1:]:
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        rate = run.get("bytes_per_second") or run.get("items_per_second")
        rates.setdefault(run["run_name"], []).append(rate)
median = {name: statistics.median(values) for name, values in rates.items()}

goals = [  # what, built-in run, OpenSSL run, unit, scale, goal
    ("SHA-256, 1 MiB", "Throughput1MiB/Sha256/builtin", "Throughput1MiB/Sha256/openssl", "MB/s", 1e-6, 0.9),
    ("SHA-256 portable", "Throughput1MiB/Sha256/builtin-portable", "Throughput1MiB/Sha256/openssl", "MB/s", 1e-6, None),
    ("SHA-512, 1 MiB", "Throughput1MiB/Sha512/builtin", "Throughput1MiB/Sha512/openssl", "MB/s", 1e-6, 0.8),
    ("SHA-512 portable", "Throughput1MiB/Sha512/builtin-portable", "Throughput1MiB/Sha512/openssl", "MB/s", 1e-6, None),
    ("BLAKE2b-512, 1 MiB", "Throughput1MiB/Blake2b512/builtin", "Throughput1MiB/Blake2b512/openssl", "MB/s", 1e-6, 0.8),
    ("PBKDF2-SHA256 x100000", "Pbkdf2Sha256x100000/builtin", "Pbkdf2Sha256x100000/openssl", "ms", None, 0.8),
]
def shown(rate, unit, scale):
    return f"{rate * scale:9.1f} {unit}" if scale else f"{1e3 / rate:9.1f} {unit}"
print(f"{'':24s} {'built-in':>12s} {'OpenSSL':>12s}  built-in/OpenSSL rate  goal")
for what, ours, theirs, unit, scale, goal in goals:
    ratio = median[ours] / median[theirs]
    verdict = "" if goal is None else f">= {goal:.1f}  {'met' if ratio >= goal else 'MISSED'}"
    print(f"{what:24s} {shown(median[ours], unit, scale)} {shown(median[theirs], unit, scale)}  {ratio:21.2f}  {verdict}")
PY
