#!/usr/bin/env bash
# Builds every fuzz/ target with clang-16 and libFuzzer and gives each a short, bounded run.
# A target's seeds come from fuzz/corpus/<name>/ (copied) and from the directories listed, one per
# line relative to the project root, in fuzz/corpus/<name>.seeds (read in place, never written).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
shopt -s nullglob
targets=(fuzz/*.cpp)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz smoke: there are no fuzz targets"
  exit 0
fi
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
for source in "${targets[@]}"; do
  name="fuzz_$(basename "$source" .cpp)"
  corpus="fuzz/corpus/$(basename "$source" .cpp)"
  work="$(mktemp -d)"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  seeds=()
  if [ -f "$corpus.seeds" ]; then
    while read -r dir; do
      [ -n "$dir" ] && [ -d "$dir" ] && seeds+=("$dir")
    done < "$corpus.seeds"
  fi
  echo "fuzz smoke: $name"
  build-fuzz/bin/"$name" -max_total_time=20 -runs=200000 -rss_limit_mb=2048 "$work" "${seeds[@]}" 2>&1 | tail -n 3
  rm -rf "$work"
done
