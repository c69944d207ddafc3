#!/usr/bin/env bash
# Runs the end-to-end cases against the given qel-registry executable: every case, or those named
# after it (`admission_stray_byte`, `admission_stray_byte_test` or `admission_stray_byte_test.sh`);
# one line per case, then a summary. The cases are independent (each has its own data directories
# and ephemeral ports), so they run side by side, on half the cores; their lines come in case order.
# A case that cannot run some of its checks here prints "skipped: why" and passes; the runner shows
# those lines under the case's own and counts such cases in the summary, so a skip is never silent.
set -u
BIN="${1:?usage: run.sh path/to/qel-registry [case...]}"
shift
export BIN
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
export logs

# run_case FILE: runs one case for at most 300 s; its output and exit status go to $logs.
run_case() {
    local name status=0
    name="$(basename "$1" .sh)"
    timeout 300 bash "$1" >"$logs/$name.log" 2>&1 || status=$?
    echo "$status" >"$logs/$name.status"
}
export -f run_case

cases=()
for name in "$@"; do
    name="$(basename "${name%.sh}")"
    name="${name%_test}"
    [ -f "$here/${name}_test.sh" ] || { echo "no end-to-end case $name" >&2; exit 2; }
    cases+=("$here/${name}_test.sh")
done
[ ${#cases[@]} -gt 0 ] || cases=("$here"/*_test.sh)
printf '%s\0' "${cases[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'run_case "$1"' case
passed=0
failed=0
with_skips=0
for case_file in "${cases[@]}"; do
    name="$(basename "$case_file" .sh)"
    if [ "$(cat "$logs/$name.status" 2>/dev/null)" = 0 ]; then
        echo "e2e $name: ok"
        passed=$((passed + 1))
        if grep -q '^skipped: ' "$logs/$name.log"; then
            grep '^skipped: ' "$logs/$name.log" | sed 's/^/    /'
            with_skips=$((with_skips + 1))
        fi
    else
        echo "e2e $name: FAILED"
        [ "$(cat "$logs/$name.status" 2>/dev/null)" = 124 ] && echo "    (cut off after 300 s)"
        tail -n 20 "$logs/$name.log" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
done
echo "e2e: $passed passed ($with_skips of them with checks skipped), $failed failed"
[ "$failed" -eq 0 ]
