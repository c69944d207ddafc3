#!/usr/bin/env bash
# Runs the package archive and supervised-run benchmarks in one process and prints each beside its
# baseline as a ratio (ours / baseline; below 1 means we are faster).
# Usage: bench/package-archive-ratios.sh [build-dir]   (default: build-release, built if missing)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
benchmark_ratios "${1:-build-release}" bench_PackageArchive \
    '{what:32s} {ours:22s} {ours_ms:10.1f} ms   {baseline:18s} {baseline_ms:10.1f} ms   ratio {ratio:6.2f}' <<'PAIRS'
BM_RunSupervisedTrue BM_PosixSpawnTrue 1000 runs of /bin/true
BM_DeterministicTar BM_TarCreate tar of 10,000 files of 1 KiB
BM_DeterministicTarLarge BM_TarCreateLarge tar of 1 GiB in 64 files
BM_ExtractSafeTar BM_TarExtract extraction of that tar
PAIRS
