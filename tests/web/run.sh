#!/usr/bin/env bash
# Runs the web interface tests: the static checks of web/ (they need only Node.js) and the Chromium
# suite against the given qel-registry (it needs Chromium and playwright-core from the lock file).
# Outside CI a missing piece skips what needs it, saying why; with CI set it fails the run, since
# a suite that silently did not run would pass CI while checking nothing.
# Usage: tests/web/run.sh path/to/qel-registry [screenshot-directory]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?usage: run.sh path/to/qel-registry [screenshot-directory]}"
shots="${2:-${TMPDIR:-/tmp}/qel-web-screenshots}"
chromium="${CHROMIUM:-/usr/bin/chromium}"

# cannot_run REASON: fails under CI, else says what is skipped.
cannot_run() {
  if [ -n "${CI:-}" ]; then
    echo "web: FAILED: the browser suite cannot run ($1)" >&2
    exit 1
  fi
  echo "web: skipped ($1)"
}

if ! command -v node >/dev/null 2>&1; then
  cannot_run "no Node.js"
  exit 0
fi
[ -x "$chromium" ] || cannot_run "no Chromium at $chromium"

# playwright-core comes from the lock file into tests/web/node_modules, once; it downloads no browser.
if [ ! -d "$here/node_modules/playwright-core" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    cannot_run "no npm to install playwright-core"
  elif ! (cd "$here" && timeout 300 npm ci --no-audit --no-fund --loglevel=error); then
    cannot_run "npm ci could not install playwright-core"
  fi
fi

mkdir -p "$shots"
export QEL_REGISTRY_BIN="$bin"
export CHROMIUM="$chromium"
export QEL_WEB_SCREENSHOTS="$(cd "$shots" && pwd)"
cd "$here"
timeout 600 node --test --test-reporter=spec static.test.mjs browser.test.mjs
status=$?
echo "web: screenshots in $QEL_WEB_SCREENSHOTS"
exit $status
