# Bodies trickled a byte a second keep nobody from another address waiting: tricklers reconnecting
# whenever they are closed give way to an address that waits for what they hold, and uploads without
# credentials to a route that needs them are refused from their heads.
#   1. Four addresses upload 32 MiB bodies without credentials: a 5 MiB publish at about 500 KB/s from
#      another address is answered 201 in about the time of its own transfer.
#   2. The same with four tricklers holding a publish token, which take body storage.
#   3. With the descriptor limit at 1024 (298 slots), five addresses hold 64 trickled logins each:
#      health requests from another address are answered well within 15 s.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
mkdir -p "$work/big"
head -c 5242880 /dev/urandom >"$work/big/blob"
tar -C "$work" -cf "$work/big.tar" big

# trickle NAME EACH HEAD ADDRESSES...: EACH connections from every address send HEAD, then a byte of
# body a second, and reconnect when closed; in the background until $work/NAME.stop exists (at most
# 90 s). $work/NAME.ready appears once every connection has sent its head; $work/NAME.log gets counts.
trickle() {
    local name="$1" each="$2" head="$3"
    shift 3
    python3 - "$PORT" "$each" "$head" "$work/$name" "$@" <<'PY' &
import os, resource, selectors, socket, sys, time

port, each, head, base, addresses = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
head = head.replace("\\r\\n", "\r\n").encode()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
selector = selectors.DefaultSelector()
counts = {"connections": 0, "closed unanswered": 0}


def connect(address):
    s = socket.socket()
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    selector.register(s, selectors.EVENT_READ, [address, 0])  # address, head bytes sent
    counts["connections"] += 1


for address in addresses:
    for _ in range(each):
        connect(address)
began = time.monotonic()
next_byte = began
ready = False
while not os.path.exists(base + ".stop") and time.monotonic() - began < 90:
    now = time.monotonic()
    if now >= next_byte:
        next_byte = now + 1
        for key in list(selector.get_map().values()):
            s, state = key.fileobj, key.data
            try:
                piece = head[state[1]:] if state[1] < len(head) else b"x"
                sent = s.send(piece, socket.MSG_DONTWAIT)
                state[1] += sent if state[1] < len(head) else 0
            except OSError:
                pass  # still connecting, or closed: seen below
        if not ready and all(key.data[1] >= len(head) for key in selector.get_map().values()):
            ready = True
            open(base + ".ready", "w").close()
    for key, _ in selector.select(timeout=0.05):
        s, address = key.fileobj, key.data[0]
        try:
            answer = s.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            answer = b""
        status = answer[:12].decode(errors="replace") if answer else "closed unanswered"
        counts[status] = counts.get(status, 0) + 1
        selector.unregister(s)
        s.close()
        if counts["connections"] < 20000:
            connect(address)
with open(base + ".log", "w") as log:
    log.write(", ".join("%s: %d" % item for item in counts.items()) + "\n")
PY
    trickler=$!
    for _ in $(seq 300); do [ -e "$work/$name.ready" ] && break; sleep 0.1; done
    [ -e "$work/$name.ready" ] || fail "the $name tricklers did not start"
    sleep 1  # their heads have been read by now
}

# stop_trickle NAME: ends the tricklers started last and shows what they met.
stop_trickle() {
    touch "$work/$1.stop"
    wait "$trickler" || fail "the $1 tricklers failed"
    echo "$1 tricklers: $(cat "$work/$1.log")"
}

# publish_beside NAME VERSION: a 5 MiB publish at about 500 KB/s answers 201 well within 25 s (its
# transfer alone takes about 10 s; a wait for the tricklers took 24 s and more).
publish_beside() {
    local outcome status took
    outcome="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 60 --limit-rate 500K \
        --data-binary @"$work/big.tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/big/$2")"
    echo "publish at 500 KB/s beside the $1 tricklers: $outcome s"
    read -r status took <<<"$outcome"
    expect_eq "$status" 201 "publish beside the $1 tricklers: $(cat "$work/answer")"
    awk -v t="$took" 'BEGIN { exit !(t < 25) }' || fail "the publish beside the $1 tricklers took $took s"
}

upload_head="PUT /api/v1/packages/q/1.0.0 HTTP/1.1\r\nHost: q\r\nContent-Length: 33554432\r\n"
addresses=(127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5)

trickle anonymous 1 "$upload_head\r\n" "${addresses[@]}"
publish_beside anonymous 1.0.0
stop_trickle anonymous
grep -q "HTTP/1.1 401: [1-9]" "$work/anonymous.log" || fail "the anonymous uploads were not refused from their heads"

trickle token 1 "${upload_head}Authorization: Bearer $PUB\r\n\r\n" "${addresses[@]}"
publish_beside token 2.0.0
stop_trickle token
stop_registry

# 3. The program cannot raise a hard limit of 1024, and gets 298 slots; 320 logins fill them.
BIN="$(descriptor_limited 1024)" start_registry "$(new_dir)"
trickle logins 64 "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" \
    127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6
waits=()
for round in 1 2 3; do
    outcome="$(curl -s -o /dev/null --interface 127.0.0.7 --max-time 60 -w '%{http_code} %{time_total}' \
        "$BASE/api/v1/health")"
    read -r status took <<<"$outcome"
    waits+=("$took")
    expect_eq "$status" 200 "health beside the trickled logins, round $round"
    awk -v t="$took" 'BEGIN { exit !(t < 15) }' || fail "health beside the trickled logins took $took s"
    sleep 5
done
stop_trickle logins
echo "health beside 5 x 64 trickled logins at 298 slots: ${waits[*]} s"
stop_registry
