# A stop asked twice is one orderly stop: two signals back to back (a second Ctrl-C, or `timeout`
# signalling its command and then its process group) end the registry with status 0, every time.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
# signal pairs: each is sent back to back, the second while the first is being carried out
for pair in TERM:TERM INT:INT TERM:INT INT:TERM; do
    for try in $(seq 10); do
        start_registry "$dir"
        kill "-${pair%%:*}" "$PID"
        kill "-${pair##*:}" "$PID" 2>/dev/null || true
        status=0
        wait "$PID" || status=$?
        expect_eq "$status" 0 "exit status after SIG${pair%%:*} and SIG${pair##*:} back to back, try $try"
    done
done

# Many more, as a crowd of signals would come: the stop is still orderly and its status 0.
start_registry "$dir"
for _ in $(seq 20); do kill -TERM "$PID" 2>/dev/null || true; done
status=0
wait "$PID" || status=$?
expect_eq "$status" 0 "exit status after 20 SIGTERMs"
