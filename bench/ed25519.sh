#!/usr/bin/env bash
# Runs our Ed25519 sign and verify loops and `openssl speed -seconds 3 ed25519` in one run and
# prints operations per second side by side, with our rate over OpenSSL's as a ratio.
# Usage: bench/ed25519.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build_release build-bench bench_Keyed
make_work_dir
build-bench/bin/bench_Keyed --benchmark_filter='^Ed25519' --benchmark_min_time=3 \
    --benchmark_out="$work/ours.csv" --benchmark_out_format=csv >/dev/null 2>&1
openssl speed -seconds 3 ed25519 >"$work/openssl.txt" 2>/dev/null

# The CSV header names the columns; take items_per_second by name.
rate_of() {
    awk -F, -v want="\"$1\"" '
        $1 == "name" { for (i = 1; i <= NF; i++) if ($i == "items_per_second") col = i; next }
        $1 == want { print $col }' "$work/ours.csv"
}
ours_sign="$(rate_of Ed25519Sign)"
ours_verify="$(rate_of Ed25519Verify)"
read -r openssl_sign openssl_verify < <(awk '/Ed25519/ { print $(NF-1), $NF }' "$work/openssl.txt")

report() {
    awk -v name="$1" -v ours="$2" -v theirs="$3" \
        'BEGIN { printf "%-8s ours %10.1f/s  openssl %10.1f/s  ratio ours/openssl %5.2f\n", name, ours, theirs, ours / theirs }'
}
report sign "$ours_sign" "$openssl_sign"
report verify "$ours_verify" "$openssl_verify"
