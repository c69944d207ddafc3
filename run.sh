#!/usr/bin/env bash
# Installs what is missing, builds a release qel-registry and starts it on 127.0.0.1:8080.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF -DZARN_BENCH=OFF >/dev/null
cmake --build build-release
if [ ! -x build-release/bin/qel-registry ]; then
  echo "built the support library (build-release/libzarn.a); there is no qel-registry program yet"
  exit 0
fi
exec build-release/bin/qel-registry --bind 127.0.0.1 --port 8080 --data-dir registry-data "$@"
