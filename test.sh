#!/usr/bin/env bash
# Installs what is missing, builds under ASan+UBSan, runs every test (the web interface in
# headless Chromium included), then smoke-runs the fuzzers.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600

tests/e2e/run.sh "$PWD/build-test/bin/qel-registry"

# The web interface in headless Chromium; screenshots of its pages go to build-test/web-screenshots.
tests/web/run.sh "$PWD/build-test/bin/qel-registry" "$PWD/build-test/web-screenshots"

scripts/fuzz-smoke.sh
