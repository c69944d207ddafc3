# Uploads carrying credentials that do not exist take no memory for their bodies: four addresses
# keep eight 32 MiB uploads each going (garbage bearer tokens and invented session cookies), sending
# each in about 29 s and reconnecting whenever answered, while a
# 5 MiB publish at about 500 KB/s from another address is answered 201. Each is answered 401 from
# its head, with the message the route itself gives. Run at the default descriptor limit and at 1024.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

# pace NAME EACH ADDRESSES...: EACH uploads from every address, half with a garbage bearer token and
# half with an invented session cookie, in the background until $work/NAME.stop exists (at most 90 s,
# at most 4000 connections). $work/NAME.ready appears once every upload has sent its head;
# $work/NAME.log gets the count of each answer's status line and message.
pace() {
    local name="$1" each="$2"
    shift 2
    python3 - "$PORT" "$each" "$work/$name" "$@" <<'PY' &
import json, os, resource, selectors, socket, sys, time

port, each, base, addresses = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
LENGTH = 33554432
RATE = 1.03 * LENGTH / 30  # bytes a second: a body in about 29 s
CHUNK = b"x" * 65536
CREDENTIALS = ["Authorization: Bearer qel_tok_" + "5" * 48, "Cookie: qel_session=" + "e" * 48]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
selector = selectors.DefaultSelector()
counts = {}
opened = 0


def connect(address, credential):
    global opened
    head = ("PUT /api/v1/packages/q/1.0.0 HTTP/1.1\r\nHost: q\r\n%s\r\nContent-Length: %d\r\n\r\n"
            % (credential, LENGTH)).encode()
    s = socket.socket()
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    # address, credential, head, head bytes sent, body bytes sent, when it began, answer so far
    selector.register(s, selectors.EVENT_READ, [address, credential, head, 0, 0, time.monotonic(), b""])
    opened += 1


def count(answer):
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace") or "closed unanswered"
    body = answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""
    try:
        status += " " + json.loads(body)["error"]["message"]
    except (ValueError, KeyError, TypeError):
        pass
    counts[status] = counts.get(status, 0) + 1


for address in addresses:
    for index in range(each):
        connect(address, CREDENTIALS[index % 2])
began = time.monotonic()
ready = False
while not os.path.exists(base + ".stop") and time.monotonic() - began < 90:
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
        open(base + ".ready", "w").close()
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
            continue  # the server ends its answer by shutting its side
        count(state[6])
        selector.unregister(s)
        s.close()
        if opened < 4000:
            time.sleep(0.01)
            connect(state[0], state[1])
for key in list(selector.get_map().values()):
    key.fileobj.close()
with open(base + ".log", "w") as log:
    log.write("connections: %d, " % opened + ", ".join("%s: %d" % item for item in sorted(counts.items())) + "\n")
PY
    pacer=$!
    for _ in $(seq 300); do [ -e "$work/$name.ready" ] && break; sleep 0.1; done
    [ -e "$work/$name.ready" ] || fail "the $name uploads did not start"
}

# publish_beside NAME VERSION: a 5 MiB publish at about 500 KB/s from 127.0.0.1 answers 201 within
# 30 s (its transfer alone takes about 10 s).
publish_beside() {
    local outcome status took
    outcome="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 60 --limit-rate 500K \
        --data-binary @"$work/big.tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/big/$2")"
    echo "publish at 500 KB/s beside the $1 uploads: $outcome s"
    read -r status took <<<"$outcome"
    expect_eq "$status" 201 "publish beside the $1 uploads: $(cat "$work/answer")"
    awk -v t="$took" 'BEGIN { exit !(t < 30) }' || fail "the publish beside the $1 uploads took $took s"
}

# stop_pace NAME: ends the uploads and checks that every answer was the route's 401.
stop_pace() {
    touch "$work/$1.stop"
    wait "$pacer" || fail "the $1 uploads failed"
    local log
    log="$(cat "$work/$1.log")"
    echo "$1 uploads: $log"
    grep -q "HTTP/1.1 401 Unauthorized invalid bearer token: [1-9]" <<<"$log" || fail "no 401 for a garbage token"
    grep -q "HTTP/1.1 401 Unauthorized session expired or invalid: [1-9]" <<<"$log" || fail "no 401 for an invented session"
    # Nothing else: no body was invited, none waited until closed.
    [ -z "$(sed 's/^connections: [0-9]*//; s/, HTTP\/1.1 401 Unauthorized [a-z ]*: [0-9]*//g' <<<"$log")" ] ||
        fail "answers other than 401: $log"
}

addresses=(127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5)

start_with_publisher
mkdir -p "$work/big"
head -c 5242880 /dev/urandom >"$work/big/blob"
tar -C "$work" -cf "$work/big.tar" big
pace default-limit 8 "${addresses[@]}"
publish_beside default-limit 1.0.0
stop_pace default-limit
stop_registry

limited="$(descriptor_limited 1024)"
dir="$(new_dir)"
BIN="$limited" start_registry "$dir"
add_user alice publisher
PUB="$(token_of alice '["read","publish"]')"
pace limit-1024 8 "${addresses[@]}"
publish_beside limit-1024 1.0.0
stop_pace limit-1024
stop_registry
