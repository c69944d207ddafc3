#!/usr/bin/env bash
# Runs the file-primitive benchmarks in one process and prints each against its shell baseline
# as a ratio (ours / baseline; below 1 means we are faster).
# Usage: bench/filesystem-ratios.sh [build-dir]   (default: build-release, built if missing)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
benchmark_ratios "${1:-build-release}" bench_FileSystem \
    '{ours:48s} {ours_ms:10.3f} ms   {baseline:40s} {baseline_ms:10.3f} ms   ratio {ratio:6.3f}' <<'PAIRS'
BM_ReplaceFile/durable/1024/real_time BM_ShellDdFsyncMv/1024/real_time
BM_ReplaceFile/none/1024/real_time BM_ShellDdFsyncMv/1024/real_time
BM_ReplaceFile/durable/67108864/real_time BM_ShellDdFsyncMv/67108864/real_time
BM_ReplaceFile/none/67108864/real_time BM_ShellDdFsyncMv/67108864/real_time
BM_ReadFileBounded/real_time BM_ShellCat/real_time
BM_ReadFileReservedVariant/real_time BM_ShellCat/real_time
BM_TempDirRemoveTree/iterations:10/real_time BM_ShellRmRf/iterations:10/real_time
PAIRS
