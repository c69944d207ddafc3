# Anonymous uploads trickling from one address hold at most that address's share of the memory for
# request bodies: a 5 MiB publish from another address beside 8 of them (each declaring 32 MiB, then
# sending 64 KiB every 3 s) is answered 201 well within 3 s. UPLOADS sets the number of trickling
# uploads (8 by default), TRICKLE_SECONDS how long they go on at most (25 by default).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
mkdir -p "$work/big"
head -c 5242880 /dev/urandom >"$work/big/blob"
tar -C "$work" -cf "$work/big.tar" big

python3 - "$PORT" "${UPLOADS:-8}" "$work/ready" "$work/stop" "${TRICKLE_SECONDS:-25}" <<'PY' &
import os, socket, sys, time

port, count, ready, stop, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
HEAD = b"PUT /api/v1/packages/q/1.0.0 HTTP/1.1\r\nHost: q\r\nContent-Length: 33554432\r\n\r\n"
CHUNK = b"x" * 65536
uploads = []
for _ in range(count):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(HEAD)
    uploads.append(s)
began = time.monotonic()
while not os.path.exists(stop) and time.monotonic() - began < seconds:
    for s in uploads:
        try:
            s.send(CHUNK, socket.MSG_DONTWAIT)
        except OSError:
            pass  # its buffers are full (the server reads nothing of it) or it was closed
    if not os.path.exists(ready):
        open(ready, "w").close()
    time.sleep(3)
for s in uploads:
    s.close()
PY
trickler=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || fail "the trickling uploads did not start"
sleep 1  # their heads have been read by now

outcome="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 60 \
    --data-binary @"$work/big.tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/big/1.0.0")"
touch "$work/stop"
wait "$trickler" || true
echo "publish beside ${UPLOADS:-8} trickling uploads: $outcome s"
read -r status took <<<"$outcome"
expect_eq "$status" 201 "publish beside the trickling uploads: $(cat "$work/answer")"
awk -v t="$took" 'BEGIN { exit !(t < 3) }' || fail "the publish took $took s"
stop_registry
