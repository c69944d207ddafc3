#!/usr/bin/env bash
# Runs every end-to-end case against the given qel-registry executable; one line per case, then a summary.
set -u
BIN="${1:?usage: run.sh path/to/qel-registry}"
export BIN
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
passed=0
failed=0
for case_file in "$here"/*_test.sh; do
    name="$(basename "$case_file" .sh)"
    if output="$(timeout 300 bash "$case_file" 2>&1)"; then
        echo "e2e $name: ok"
        passed=$((passed + 1))
    else
        echo "e2e $name: FAILED"
        echo "$output" | tail -n 20 | sed 's/^/    /'
        failed=$((failed + 1))
    fi
done
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
