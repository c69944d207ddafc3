#!/usr/bin/env bash
# Applies the house style (.clang-format) to every C++ file the repository tracks; with --check it
# changes nothing and fails, naming the lines, when a file differs from that style.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
