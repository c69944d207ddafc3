#!/usr/bin/env bash
# Installs what building and running need (scripts/packages-run.txt; the test tools are ./test.sh's),
# builds a release qel-registry and starts it on 127.0.0.1:8080.
# The first start (no registry-data yet) without QEL_REGISTRY_ADMIN_PASSWORD generates a password
# for the administrator "admin" and prints it once the registry listens: the password is only taken
# when a start that serves creates the data directory, so a start that fails (a port in use) shows
# none.
set -euo pipefail
caller_dir="$PWD"
cd "$(dirname "${BASH_SOURCE[0]}")"

# A relative --data-dir or --web-root names a directory as seen from where ./run.sh was called, not
# from the repository root that this script works in.
args=()
resolve_next=""
for arg in "$@"; do
  if [ -n "$resolve_next" ]; then
    [[ "$arg" == /* ]] || arg="$caller_dir/$arg"
    resolve_next=""
  else
    case "$arg" in
      --data-dir | --web-root) resolve_next=yes ;;
      --data-dir=[!/]* | --web-root=[!/]*) arg="${arg%%=*}=$caller_dir/${arg#*=}" ;;
    esac
  fi
  args+=("$arg")
done

scripts/install-deps.sh run
echo "run.sh: building qel-registry and the Zarn libraries (Release) in build-release;" \
     "the first build takes a few minutes, later ones only rebuild what changed"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF -DZARN_BENCH=OFF >/dev/null
cmake --build build-release
if [ ! -x build-release/bin/qel-registry ]; then
  echo "built the libraries in build-release; there is no qel-registry program in this tree"
  exit 0
fi
# given_value OPTION: the value of the last OPTION among the arguments, as the program takes it
# ("--port 9000" or "--port=9000"); fails when none is given.
given_value() {
  local i found=""
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      "$1") found=yes value="${args[i + 1]:-}" ;;
      "$1"=*) found=yes value="${args[i]#"$1"=}" ;;
    esac
  done
  [ -n "$found" ]
}
# The command line names each setting once: the caller's, or this script's default when not given.
registry=(build-release/bin/qel-registry)
for default in --bind=127.0.0.1 --port=8080 --data-dir=registry-data; do
  given_value "${default%%=*}" || registry+=("${default%%=*}" "${default#*=}")
done
registry+=("${args[@]}")
# The data directory that the program will open: the last --data-dir given wins, as in the program.
data_dir=registry-data
if given_value --data-dir; then data_dir="$value"; fi
if [ -e "$data_dir" ] || [ -n "${QEL_REGISTRY_ADMIN_PASSWORD:-}" ]; then
  exec "${registry[@]}"
fi

# announce_password PASSWORD: passes the registry's standard output on, and after its listening line
# tells the password. It ignores the signals that stop the registry (a Ctrl-C reaches the whole
# foreground group), so that it passes on everything until the registry's output ends.
announce_password() {
  trap '' INT TERM
  local line shown=""
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [ -z "$shown" ] && [[ "$line" == "qel-registry listening on "* ]]; then
      echo "First start: log in as user 'admin' with the password $1 (shown only this once)"
      shown=yes
    fi
  done
}

password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
# The registry takes this process's place, so that its signals and exit status are the script's own.
QEL_REGISTRY_ADMIN_PASSWORD="$password" exec "${registry[@]}" > >(announce_password "$password")
