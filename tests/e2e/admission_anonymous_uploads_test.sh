# Uploads without credentials take no body storage: 16 addresses keep 30 uploads each going to a
# static path (PUT /junk) and to other routes that need no caller, each declaring 32 MiB and sending
# at 1.03 times the pace a 30 s deadline needs, reconnecting whenever answered, while a 5 MiB
# publish at about 500 KB/s from another address is answered 201 within three times its own
# transfer. None of them is invited to send its body ("100 Continue"), and none that the registry
# ends is closed without an answer.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
mkdir -p "$work/big"
head -c 5242880 /dev/urandom >"$work/big/blob"
tar -C "$work" -cf "$work/big.tar" big

python3 - "$PORT" "$work" <<'PY' &
import os, resource, selectors, socket, sys, time

port, work = int(sys.argv[1]), sys.argv[2]
ADDRESSES, EACH, LENGTH = 16, 30, 33554432
RATE = 1.03 * LENGTH / 30  # bytes a second: 1.03 times what a 30 s deadline needs
ROUTES = ["PUT /junk", "POST /api/v1/auth/login", "PUT /api/v1/no-such-route", "GET /api/v1/health",
          "OPTIONS /api/v1/packages", "POST /api/v1/packages", "PUT /api/v1/packages/no-such-package/owners",
          "PUT /api/v1/cas/blobs/not-a-key"]
CHUNK = b"x" * 65536
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
selector = selectors.DefaultSelector()
counts, invited, opened = {}, {}, 0


def connect(address, route):
    global opened
    head = ("%s HTTP/1.1\r\nHost: e2e\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
            % (route, LENGTH)).encode()
    s = socket.socket()
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    # address, route, head, head bytes sent, body bytes sent, when it began, answer so far
    selector.register(s, selectors.EVENT_READ, [address, route, head, 0, 0, time.monotonic(), b""])
    opened += 1


# A third of the uploads go to the static path, the rest over the other routes.
for a in range(ADDRESSES):
    for index in range(EACH):
        connect("127.0.0.%d" % (10 + a), ROUTES[0] if index % 3 == 0 else ROUTES[index % len(ROUTES)])
began = time.monotonic()
ready = False
while not os.path.exists(work + "/stop") and time.monotonic() - began < 90:
    now = time.monotonic()
    for key in list(selector.get_map().values()):
        s, state = key.fileobj, key.data
        try:
            if state[3] < len(state[2]):
                state[3] += s.send(state[2][state[3]:], socket.MSG_DONTWAIT)
            due = min(LENGTH, int(RATE * (now - state[5]))) - state[4]
            while due > 0:
                sent = s.send(CHUNK[:due], socket.MSG_DONTWAIT)
                state[4] += sent
                due -= sent
        except OSError:
            pass  # still connecting, its buffers are full, or it was answered: seen below
    if not ready and all(key.data[3] >= len(key.data[2]) for key in selector.get_map().values()):
        ready = True
        open(work + "/ready", "w").close()
    for key, _ in selector.select(timeout=0.05):
        s, state = key.fileobj, key.data
        try:
            piece = s.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            piece = b""
        state[6] += piece
        if piece:
            continue  # the server ends its answer by closing its side
        if state[6].startswith(b"HTTP/1.1 100 "):
            invited[state[1]] = invited.get(state[1], 0) + 1
        final = state[6].split(b"\r\n\r\n", 1)[1] if state[6].startswith(b"HTTP/1.1 100 ") else state[6]
        outcome = "%s %s" % (state[1], final[9:12].decode() or "closed unanswered")
        counts[outcome] = counts.get(outcome, 0) + 1
        selector.unregister(s)
        s.close()
        if opened < 6000:
            connect(state[0], state[1])
for key in list(selector.get_map().values()):
    if key.data[6].startswith(b"HTTP/1.1 100 "):
        invited[key.data[1]] = invited.get(key.data[1], 0) + 1
    key.fileobj.close()
with open(work + "/uploads.log", "w") as log:
    log.write("connections: %d\n" % opened)
    log.write("".join("answered %s: %d\n" % item for item in sorted(counts.items())))
    log.write("".join("invited %s: %d\n" % item for item in sorted(invited.items())))
PY
pacer=$!
for _ in $(seq 300); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || fail "the anonymous uploads did not start"
sleep 2

outcome="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 60 --limit-rate 500K \
    --data-binary @"$work/big.tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/big/1.0.0")"
touch "$work/stop"
wait "$pacer" || fail "the anonymous uploads failed"
echo "publish at 500 KB/s beside the anonymous uploads: $outcome s"
cat "$work/uploads.log"
read -r status took <<<"$outcome"
expect_eq "$status" 201 "publish beside the anonymous uploads: $(cat "$work/answer" 2>/dev/null)"
awk -v t="$took" 'BEGIN { exit !(t < 30) }' || fail "the publish beside the anonymous uploads took $took s"
! grep -q '^invited' "$work/uploads.log" || fail "an upload without credentials was invited to send its body"
! grep -q 'closed unanswered' "$work/uploads.log" || fail "an upload without credentials was closed unanswered"
stop_registry
