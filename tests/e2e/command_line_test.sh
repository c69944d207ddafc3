# The command line: help, usage errors and port validation.
source "$(dirname "$0")/lib.sh"

help="$(NO_COLOR=1 "$BIN" --help)" || fail "--help exited non-zero"
echo "$help" | head -n 1 | grep -qx 'Usage: qel-registry \[OPTIONS\]' || fail "usage line: $help"
echo "$help" | grep -qx 'The package registry of a build system for C and C++ projects, and its web administration page.' ||
    fail "about: $help"
order="$(echo "$help" | grep -o -- '--[a-z-]*' | tr '\n' ' ')"
expect_eq "$order" "--data-dir --web-root --bind --port --admin-password-env --trusted-proxy --help " "option order"
[ "$(echo "$help" | grep -c ' \[default: ')" -eq 5 ] || fail "defaults shown"
echo "$help" | grep -q -- '--help, -h *Print help' || fail "help row"
# Help into a pipe carries no escape codes, NO_COLOR or not.
piped="$(env -u NO_COLOR "$BIN" --help)" || fail "--help exited non-zero"
expect_eq "$piped" "$help" "help into a pipe"

expect_usage_error() {
    local expected="$1"
    shift
    local err status=0
    err="$("$BIN" "$@" 2>&1 >/dev/null)" || status=$?
    expect_eq "$status" 2 "$*"
    expect_eq "$err" "$expected" "$*"
}
expect_usage_error "qel-registry: unknown option: --version"$'\n'"Try 'qel-registry --help' for the options." --version
expect_usage_error "qel-registry: invalid --port value '65536'" --port 65536
expect_usage_error "qel-registry: invalid --port value '+80'" --port +80
expect_usage_error "qel-registry: invalid --port value ''" --port ''
expect_usage_error "qel-registry: invalid --port value '8080x'" --port 8080x
expect_usage_error "qel-registry: invalid --port value '-1'" --port -1
expect_usage_error "qel-registry: invalid --port value '99999999999'" --port 99999999999
expect_usage_error "qel-registry: option '--port' requires a value"$'\n'"Try 'qel-registry --help' for the options." --port
for proxy in ::1 localhost 127.0.0.1:8080 127.1 '' ' 127.0.0.1' 127.0.0.01; do
    expect_usage_error "qel-registry: invalid --trusted-proxy value '$proxy' (expected a dotted-decimal IPv4 address)" \
        --trusted-proxy 127.0.0.2 --trusted-proxy "$proxy"
done

# -0 and 00 are port 0: an ephemeral port is bound.
for text in -0 00; do
    dir="$(new_dir)"
    "$BIN" --data-dir "$dir" --port "$text" >"$dir.out" 2>&1 &
    pid=$!
    E2E_PIDS+=("$pid")
    for _ in $(seq 100); do grep -q listening "$dir.out" && break; sleep 0.1; done
    grep -Eq '^qel-registry listening on http://127.0.0.1:[1-9][0-9]* \(SIGINT/SIGTERM to stop\)$' "$dir.out" ||
        fail "port $text: $(cat "$dir.out")"
    kill -TERM "$pid"
    wait "$pid" || fail "exit status after SIGTERM"
done

# A web root that is not a readable directory starts, warns once and leaves the API working.
dir="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=x start_registry "$dir" --web-root "$dir/missing"
expect_eq "$(cat "$dir.err")" "qel-registry: warning: --web-root '$dir/missing' is not a readable directory; the web interface will answer 404" "web root warning"
curl -fsS "$BASE/api/v1/health" >/dev/null || fail "health with a missing web root"
stop_registry
