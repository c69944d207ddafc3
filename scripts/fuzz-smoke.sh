#!/usr/bin/env bash
# Builds every fuzz/ target with clang-16 and libFuzzer and gives each a short, bounded run; the
# targets run side by side, one per core, and their last lines are printed in target order.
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
jobs="$(nproc)"
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# smoke_one SOURCE: runs one target for at most 20 s; its output goes to $logs/<name>.log and its
# exit status to $logs/<name>.status.
smoke_one() {
  local source="$1"
  local base name corpus work status=0
  base="$(basename "$source" .cpp)"
  name="fuzz_$base"
  corpus="fuzz/corpus/$base"
  work="$(mktemp -d)"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  local seeds=()
  if [ -f "$corpus.seeds" ]; then
    while read -r dir; do
      [ -n "$dir" ] && [ -d "$dir" ] && seeds+=("$dir")
    done < "$corpus.seeds"
  fi
  build-fuzz/bin/"$name" -max_total_time=20 -runs=200000 -rss_limit_mb=2048 "$work" "${seeds[@]}" \
    >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
  rm -rf "$work"
}
export -f smoke_one
export logs

printf '%s\0' "${targets[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'smoke_one "$1"' smoke
failed=0
for source in "${targets[@]}"; do
  name="fuzz_$(basename "$source" .cpp)"
  status="$(cat "$logs/$name.status" 2>/dev/null || echo missing)"
  if [ "$status" = 0 ]; then
    echo "fuzz smoke: $name"
    tail -n 3 "$logs/$name.log"
  else
    echo "fuzz smoke: $name FAILED (status $status)"
    tail -n 40 "$logs/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz smoke: ${#targets[@]} targets, $failed failed"
[ "$failed" -eq 0 ]
