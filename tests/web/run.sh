#!/usr/bin/env bash
# Runs the web interface tests: the static checks of web/ always (they need only Node.js), the
# Chromium suite against the given qel-registry when Chromium and playwright-core are at hand.
# Usage: tests/web/run.sh path/to/qel-registry [screenshot-directory]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?usage: run.sh path/to/qel-registry [screenshot-directory]}"
shots="${2:-${TMPDIR:-/tmp}/qel-web-screenshots}"

if ! command -v node >/dev/null 2>&1; then
  echo "web: skipped (no Node.js)"
  exit 0
fi

# playwright-core is installed from the lock file into tests/web/node_modules once; without the
# npm registry the browser suite skips itself and the static checks still run.
if [ ! -d "$here/node_modules/playwright-core" ]; then
  if command -v npm >/dev/null 2>&1; then
    (cd "$here" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) || echo "web: could not install playwright-core; the browser suite will be skipped"
  else
    echo "web: no npm; the browser suite will be skipped"
  fi
fi

mkdir -p "$shots"
export QEL_REGISTRY_BIN="$bin"
export QEL_WEB_SCREENSHOTS="$(cd "$shots" && pwd)"
cd "$here"
timeout 600 node --test --test-reporter=spec --test-concurrency=1 --test-timeout=300000 \
  static.test.mjs browser.test.mjs
status=$?
echo "web: screenshots in $QEL_WEB_SCREENSHOTS"
exit $status
