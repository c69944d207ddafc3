#!/usr/bin/env bash
# Declares 10k and 100k targets through the build model and, in the same run, pushes the same
# records into a std::vector with an unordered_set of names; prints the model/baseline rate ratio
# per size (above 1: the model is faster). The ratio should not fall as the project grows.
# Usage: bench/build-model-ratios.sh [build-dir]   (default: build-release, built if missing)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-build-release}"
build_if_missing "$build" bench_BuildModel
"$build/bin/bench_BuildModel" --benchmark_color=false
