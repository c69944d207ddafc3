# An honest upload on a slow link completes beside others that keep the registry busy: a 3.5 MB
# publish sent at 0.1 MB/s (35 s) while five other addresses publish releases of 32 MiB at 4 MB/s,
# one after another, is answered 201; and none of the others is closed without an answer (one that
# must leave is answered 503 with Retry-After).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
mkdir -p "$work/slow"
head -c 3500000 /dev/urandom >"$work/slow/blob"
tar -C "$work" -cf "$work/slow.tar" slow

python3 - "$PORT" "$PUB" "$work" <<'PY' &
import io, os, socket, sys, tarfile, threading, time

port, token, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
OTHERS, RATE, CHUNK = 5, 4_000_000, 262144
MARKER = b"busy upload 00000000"


def archive():
    """A release of almost 32 MiB; the marker's digits make each upload new content."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in (("busy/blob", os.urandom(33554432 - 16384)), ("busy/marker", MARKER)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


TEMPLATE = archive()
WHERE = TEMPLATE.index(MARKER) + len(MARKER) - 8
outcomes, lock = {}, threading.Lock()


def upload(address, serial):
    body = TEMPLATE[:WHERE] + b"%08d" % serial + TEMPLATE[WHERE + 8 :]
    head = ("PUT /api/v1/packages/busy/9.%d.0 HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
            "Content-Length: %d\r\n\r\n" % (serial, token, len(body))).encode()
    answer = b""
    with socket.socket() as s:
        s.bind((address, 0))
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(head)
            began = time.monotonic()
            for offset in range(0, len(body), CHUNK):
                time.sleep(max(0.0, began + offset / RATE - time.monotonic()))
                s.sendall(body[offset : offset + CHUNK])
        except OSError:
            pass  # answered before the whole body: the answer is read below
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    return answer[9:12].decode() or "closed unanswered"


def others(index):
    serial = index
    while not os.path.exists(work + "/stop"):
        status = upload("127.0.0.%d" % (10 + index), serial)
        serial += OTHERS
        with lock:
            outcomes[status] = outcomes.get(status, 0) + 1


threads = [threading.Thread(target=others, args=(i,)) for i in range(OTHERS)]
for thread in threads:
    thread.start()
open(work + "/ready", "w").close()
for thread in threads:
    thread.join()
with open(work + "/others.log", "w") as log:
    log.write(", ".join("%s: %d" % item for item in sorted(outcomes.items())) + "\n")
PY
others=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
sleep 1

outcome="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X PUT --max-time 90 --limit-rate 100000 \
    --data-binary @"$work/slow.tar" -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/slow/1.0.0")"
touch "$work/stop"
wait "$others" || fail "the other uploads failed"
echo "publish at 0.1 MB/s beside five others: $outcome s; the others answered: $(cat "$work/others.log")"
read -r status _ <<<"$outcome"
expect_eq "$status" 201 "publish at 0.1 MB/s: $(cat "$work/answer" 2>/dev/null)"
! grep -q 'closed unanswered' "$work/others.log" || fail "an upload was closed without an answer"
stop_registry
