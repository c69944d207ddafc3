# Body storage is shared fairly and a long honest upload is read to its end:
#   1. A publish of almost 32 MiB sent at 1 MB/s (about 34 s) is answered 201.
#   2. With the descriptor limit at 1024 (298 slots), five addresses of another account hold 64
#      uploads each (declaring 32 MiB; once invited, sending 64 KiB every 50 ms, about 1.3 MB/s, so
#      that each holds its memory for some 26 s): a publish from another address waits for memory
#      without being reset and is answered 201, and none of those uploads is closed unanswered while
#      it waits for memory (those that must leave are answered 503 with Retry-After). JUNK_SECONDS
#      bounds how long the uploads go on (90 by default).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

# publish NAME VERSION TAR [curl args...]: prints "status seconds" of the publish.
publish() {
    local name="$1" version="$2" tar="$3"
    shift 3
    curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 200 "$@" \
        --data-binary @"$tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/$name/$version" || true
}

# 1. Tar pads to records of 10 KiB: this one stays below the body limit of 32 MiB.
start_with_publisher
mkdir -p "$work/large"
head -c 33500000 /dev/urandom >"$work/large/blob"
tar -C "$work" -cf "$work/large.tar" large
[ "$(stat -c %s "$work/large.tar")" -le 33554432 ] || fail "the large package is past the body limit"
outcome="$(publish large 1.0.0 "$work/large.tar" --limit-rate 976K)"
echo "publish of $(stat -c %s "$work/large.tar") bytes at 1 MB/s: $outcome s"
read -r status took <<<"$outcome"
expect_eq "$status" 201 "publish at 1 MB/s: $(cat "$work/answer")"
stop_registry

# 2. The program cannot raise a hard limit of 1024, and gets 298 slots.
limited="$(descriptor_limited 1024)"
BIN="$limited" start_with_publisher
# The uploads are another account's: one account's connections are one holder, whatever their
# addresses, so that the publisher's own would weigh with them.
add_user mallory publisher
JUNK="$(token_of mallory '["read","publish"]')"
mkdir -p "$work/honest"
head -c 5242880 /dev/urandom >"$work/honest/blob"
tar -C "$work" -cf "$work/honest.tar" honest

python3 - "$PORT" "$JUNK" "$work/junk" "${JUNK_SECONDS:-90}" 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 <<'PY' &
import os, resource, selectors, socket, sys, time

port, token, base, seconds, addresses = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:]
EACH = 64
HEAD = ("PUT /api/v1/packages/junk/1.0.0 HTTP/1.1\r\nHost: j\r\nAuthorization: Bearer %s\r\n"
        "Expect: 100-continue\r\nContent-Length: 33554432\r\n\r\n" % token).encode()
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
CHUNK = b"j" * 65536
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
selector = selectors.DefaultSelector()
counts = {"connections": 0}


def count(what):
    counts[what] = counts.get(what, 0) + 1


def connect(address):
    s = socket.socket()
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    # address, head sent, invited, bytes received
    selector.register(s, selectors.EVENT_READ, {"address": address, "sent": 0, "invited": False, "got": b""})
    counts["connections"] += 1


def finish(key, outcome):
    state = key.data
    count(("invited " if state["invited"] else "waiting ") + outcome)
    selector.unregister(key.fileobj)
    key.fileobj.close()
    if counts["connections"] < 20000 and not os.path.exists(base + ".stop"):
        connect(state["address"])


for address in addresses:
    for _ in range(EACH):
        connect(address)
began = time.monotonic()
next_send = began
ready = False
while not os.path.exists(base + ".stop") and time.monotonic() - began < seconds:
    now = time.monotonic()
    if now >= next_send:
        next_send = now + 0.05
        for key in list(selector.get_map().values()):
            s, state = key.fileobj, key.data
            try:
                if state["sent"] < len(HEAD):
                    state["sent"] += s.send(HEAD[state["sent"]:], socket.MSG_DONTWAIT)
                elif state["invited"]:
                    s.send(CHUNK, socket.MSG_DONTWAIT)
            except OSError:
                pass  # still connecting, its buffers are full, or it was closed: seen below
        if not ready and all(key.data["sent"] >= len(HEAD) for key in selector.get_map().values()):
            ready = True
            open(base + ".ready", "w").close()
    for key, _ in selector.select(timeout=0.05):
        state = key.data
        try:
            chunk = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            finish(key, "reset")
            continue
        if not chunk:
            finish(key, "closed unanswered" if not state["got"] else "answered " + state["got"][:12].decode())
            continue
        state["got"] += chunk
        if not state["invited"] and state["got"].startswith(CONTINUE):
            state["invited"] = True
            state["got"] = state["got"][len(CONTINUE):]
        head_end = state["got"].find(b"\r\n\r\n")
        if head_end >= 0:
            head = state["got"][:head_end].decode(errors="replace")
            busy = head.startswith("HTTP/1.1 503") and "\r\nRetry-After: " in head
            finish(key, "busy with Retry-After" if busy else "answered " + head[:12])
with open(base + ".log", "w") as log:
    log.write(", ".join("%s: %d" % item for item in sorted(counts.items())) + "\n")
PY
junk=$!
for _ in $(seq 300); do [ -e "$work/junk.ready" ] && break; sleep 0.1; done
[ -e "$work/junk.ready" ] || fail "the junk uploads did not start"
sleep 3  # their heads have been read, and the body memory is taken

outcome="$(publish honest 1.0.0 "$work/honest.tar" --interface 127.0.0.7)"
touch "$work/junk.stop"
wait "$junk" || fail "the junk uploads failed"
echo "publish beside 5 x 64 junk uploads at 298 slots: $outcome s"
echo "junk uploads: $(cat "$work/junk.log")"
read -r status took <<<"$outcome"
expect_eq "$status" 201 "publish beside the junk uploads: $(cat "$work/answer")"
if grep -Eq "waiting (closed unanswered|reset|answered)" "$work/junk.log"; then
    fail "an upload waiting for memory left without a busy answer: $(cat "$work/junk.log")"
fi
stop_registry
