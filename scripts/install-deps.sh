#!/usr/bin/env bash
# Installs the missing Debian packages of one set: "run" (packages-run.txt: building and running
# qel-registry) or "test" (that list and packages.txt: everything ./test.sh runs). Lines starting
# with "#" are comments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-test}" in
  run) lists=("$here/packages-run.txt") ;;
  test) lists=("$here/packages-run.txt" "$here/packages.txt") ;;
  *)
    echo "usage: install-deps.sh [run|test]" >&2
    exit 2
    ;;
esac
# Names that installed packages provide count as installed (a Node.js build that bundles npm
# provides "npm"; asking apt for Debian's npm there would try to replace that Node.js).
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null | sed -n 's/^ii *//p' |
  tr ',' '\n' | sed 's/([^)]*)//g; s/[[:space:]]//g' | tr '\n' ' ') "
missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  [[ "$pkg" == "#"* ]] && continue
  [[ "$provided" == *" $pkg "* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done < <(cat "${lists[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install them): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
