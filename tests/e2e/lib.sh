# Helpers for end-to-end cases: start the real qel-registry on 127.0.0.1 with an ephemeral port
# and a fresh data directory, talk to it with curl, stop it by its process id.
# Cases source this file; BIN names the qel-registry executable.

: "${BIN:?BIN must name the qel-registry executable}"

E2E_PIDS=()
E2E_DIRS=()
# Every directory of new_dir lives below this one root: cases call new_dir in a command
# substitution, a subshell whose additions to E2E_DIRS never reach the cleanup. It can be entered
# by anyone, as the case directories themselves could, for the cases that drop privileges.
E2E_ROOT="$(mktemp -d)"
chmod 0755 "$E2E_ROOT"

e2e_cleanup() {
    local pid dir
    for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    for dir in "${E2E_DIRS[@]}"; do rm -rf "$dir"; done
    rm -rf "$E2E_ROOT"
}
trap e2e_cleanup EXIT

# A failing case shows what the registry it talked to last printed on standard error, where a
# crash or a refusal says why.
fail() {
    echo "FAIL: $*" >&2
    if [ -s "${E2E_REGISTRY_ERR:-}" ]; then
        echo "standard error of the registry last started:" >&2
        tail -n 20 "$E2E_REGISTRY_ERR" | sed 's/^/    /' >&2
    fi
    exit 1
}

new_dir() {
    mktemp -d "$E2E_ROOT/case.XXXXXXXX"
}

# descriptor_limited N: prints a program that runs $BIN under `ulimit -n N`. The registry raises its
# soft descriptor limit to the hard one, so both are lowered, for the registry alone.
descriptor_limited() {
    local program
    program="$(new_dir)/qel-registry"
    printf '#!/usr/bin/env bash\nulimit -n %d\nexec %q "$@"\n' "$1" "$BIN" >"$program"
    chmod 0755 "$program"
    echo "$program"
}

# start_registry DATA_DIR [extra args...]: sets PID, PORT and BASE; fails if no listening line in 20 s.
start_registry() {
    local data_dir="$1"
    shift
    local out="$data_dir.out"
    E2E_DIRS+=("$out" "$data_dir.err")
    E2E_REGISTRY_ERR="$data_dir.err"
    # Emptied here, not by the background redirection: a restart must not read the last run's line.
    : >"$out"
    "$BIN" --data-dir "$data_dir" --port 0 "$@" >"$out" 2>"$data_dir.err" &
    PID=$!
    E2E_PIDS+=("$PID")
    local tries=0
    PORT=""
    while [ $tries -lt 200 ]; do
        PORT="$(sed -n 's|^qel-registry listening on http://[^:]*:\([0-9]*\) (SIGINT/SIGTERM to stop)$|\1|p' "$out")"
        [ -n "$PORT" ] && break
        kill -0 "$PID" 2>/dev/null || fail "qel-registry exited early: $(cat "$data_dir.err")"
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -n "$PORT" ] || fail "no listening line"
    BASE="http://127.0.0.1:$PORT"
}

# stop_registry [SIGNAL]: sends the signal (TERM by default) and checks exit status 0.
stop_registry() {
    local signal="${1:-TERM}"
    kill "-$signal" "$PID"
    local status=0
    wait "$PID" || status=$?
    [ "$status" -eq 0 ] || fail "qel-registry exited with $status after SIG$signal"
}

# http METHOD PATH [curl args...]: sets BODY and STATUS in this shell (no command substitution).
# The path is sent as written (no dot-segment folding), as the cases about paths need.
http() {
    local method="$1" path="$2"
    shift 2
    local body_file
    body_file="$(mktemp)"
    STATUS="$(curl -s --path-as-is -o "$body_file" -w '%{http_code}' -X "$method" "$@" "$BASE$path")"
    BODY="$(cat "$body_file")"
    rm -f "$body_file"
}

# expect_error STATUS CODE MESSAGE: the last answer of http is that JSON error.
expect_error() {
    expect_eq "$STATUS" "$1" "status of $3"
    expect_eq "$BODY" "{\"error\":{\"code\":\"$2\",\"message\":\"$3\"}}"
}

expect_eq() {
    [ "$1" = "$2" ] || fail "expected '$2', got '$1'${3:+ ($3)}"
}
