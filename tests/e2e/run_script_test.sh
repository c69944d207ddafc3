# ./run.sh on a new data directory: the password that it generates is told only once the registry
# listens, so a start that fails (its port taken) shows none and creates nothing; the registry takes
# the script's place, so that a stop signal, to the script or to its whole group, stops it cleanly.
# The script runs in a copy of itself whose installing and building steps do nothing and whose
# build-release holds the qel-registry under test.
source "$(dirname "$0")/lib.sh"

tree="$(new_dir)"
cp "$(dirname "$0")/../../run.sh" "$tree/run.sh"
mkdir -p "$tree/scripts" "$tree/stubs" "$tree/build-release/bin"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
cp "$tree/scripts/install-deps.sh" "$tree/stubs/cmake"
chmod +x "$tree/scripts/install-deps.sh" "$tree/stubs/cmake"
ln -s "$(realpath "$BIN")" "$tree/build-release/bin/qel-registry"
# In a session of its own, so that a signal can go to its whole group as a Ctrl-C does.
run_script=(env -u QEL_REGISTRY_ADMIN_PASSWORD PATH="$tree/stubs:$PATH" setsid bash "$tree/run.sh")

# A port already taken: the start fails, tells no password and leaves no data directory.
start_registry "$(new_dir)/taken"
work="$(new_dir)"
status=0
output="$("${run_script[@]}" --port "$PORT" --data-dir "$work/data" 2>&1)" || status=$?
expect_eq "$status" 1 "run.sh on a taken port: $output"
grep -q 'cannot bind' <<<"$output" || fail "no bind failure told: $output"
grep -q 'password' <<<"$output" && fail "a password told for a start that failed: $output"
[ ! -e "$work/data" ] || fail "the failed start left $work/data"
stop_registry

# A start that serves: the listening line, then the password, which logs the administrator in. The
# options are given apart from their values, then joined to them by "=".
for stop in script group; do
    out="$work/$stop.out"
    if [ "$stop" = script ]; then given=(--port 0 --data-dir "$work/$stop-data"); else
        given=(--port=0 --data-dir="$work/$stop-data"); fi
    "${run_script[@]}" "${given[@]}" >"$out" 2>"$work/$stop.err" &
    pid=$!
    password=""
    for ((tries = 0; tries < 200 && ${#password} == 0; tries++)); do
        password="$(sed -n "s/^First start: log in as user 'admin' with the password \([0-9a-f]*\) (shown only this once)$/\1/p" "$out")"
        kill -0 "$pid" 2>/dev/null || fail "run.sh ended early: $(cat "$out" "$work/$stop.err")"
        [ -n "$password" ] || sleep 0.1
    done
    [ ${#password} -eq 32 ] || fail "no password told: $(cat "$out")"
    expect_eq "$(grep -n . "$out" | sed -n 's/^\([0-9]*\):qel-registry listening on .*/\1/p')" \
        "$(($(grep -n 'First start' "$out" | cut -d: -f1) - 1))" "the password right after the listening line"
    BASE="$(sed -n 's|^qel-registry listening on \(http://[^ ]*\) .*|\1|p' "$out")"
    http POST /api/v1/auth/login -d "{\"username\":\"admin\",\"password\":\"$password\"}"
    expect_eq "$STATUS" 200 "login with the told password: $BODY"
    # The registry has taken the script's place: its signals are the registry's.
    expect_eq "$(readlink "/proc/$pid/exe")" "$(realpath "$BIN")"
    # Its command line names each setting once: the given one, and the script's default for the rest.
    command_line="$(tr '\0' '\n' <"/proc/$pid/cmdline")"
    for option in --bind --port --data-dir; do
        expect_eq "$(grep -c -e "^$option\$" -e "^$option=" <<<"$command_line")" 1 "$option in: $command_line"
    done
    grep -qx -e '127.0.0.1' <<<"$command_line" || fail "no default --bind value in: $command_line"
    if [ "$stop" = script ]; then kill -TERM "$pid"; else kill -INT -- "-$pid"; fi
    status=0
    wait "$pid" || status=$?
    expect_eq "$status" 0 "the registry's exit status after a stop signal to the $stop"
done
