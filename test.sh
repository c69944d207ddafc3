#!/usr/bin/env bash
# Installs what is missing (scripts/packages-run.txt and packages.txt), builds under ASan+UBSan, runs
# every test (the web interface in headless Chromium included), builds the consumer example against
# the libraries both ways, then smoke-runs the fuzzers. Ends with the time each stage took.
# With CI set, a suite that cannot run (no Node.js, no Chromium, no shared test data) fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

stage_times=()
print_stage_times() {
  [ ${#stage_times[@]} -eq 0 ] && return
  echo "stage times:"
  printf '  %s\n' "${stage_times[@]}"
}
trap print_stage_times EXIT

# run_stage NAME COMMAND...: runs one stage and records how long it took, whether it passed or not.
run_stage() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - start)) outcome=""
  [ "$status" -ne 0 ] && outcome=" (failed, status $status)"
  stage_times+=("$(printf '%-11s %2dm%02ds%s' "$name" $((took / 60)) $((took % 60)) "$outcome")")
  return "$status"
}

build() {
  scripts/install-deps.sh test
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON >/dev/null
  cmake --build build-test -j "$jobs"
}

# A hanging test is cut off after 300 s (also the TIMEOUT property that every test carries).
# CTest's summary says only "Skipped": each skipped test is listed again with its reason.
unit_tests() {
  local status=0
  rm -f build-test/ctest-junit.xml
  ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300 --output-junit ctest-junit.xml || status=$?
  [ -f build-test/ctest-junit.xml ] && scripts/skipped-tests.py build-test/ctest-junit.xml
  return "$status"
}

run_stage build build
# Every C++ file keeps the house style of .clang-format (scripts/format.sh applies it).
run_stage format scripts/format.sh --check
run_stage ctest unit_tests
run_stage end-to-end tests/e2e/run.sh "$PWD/build-test/bin/qel-registry"
# The web interface in headless Chromium; screenshots of its pages go to build-test/web-screenshots.
run_stage web tests/web/run.sh "$PWD/build-test/bin/qel-registry" "$PWD/build-test/web-screenshots"
# The example project outside the tree, built against the libraries as a subproject and from an
# install prefix (Release builds of their own in build-consumer/), then run against a registry.
run_stage consumer examples/consumer/check.sh "$PWD/build-test/bin/qel-registry" "$PWD/build-consumer"
run_stage fuzz-smoke scripts/fuzz-smoke.sh
