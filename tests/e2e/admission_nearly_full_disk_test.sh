# Body storage is granted from what the disk can hold: with 40 MB free, four addresses each sending
# two 8 MiB uploads of junk (at 4 MB/s, so that they hold the disk together) take what is free less
# the reserve, and an honest 3 MB publish from another address waits its turn and is answered 201,
# not 500 for a full disk; none of the junk is answered 500 or closed without an answer. Then a
# small archive that unpacks to 50 MB is published while two honest uploads are being stored: the
# tree it unpacks to for its check cannot take the room those uploads were granted, so both are
# answered 201 and the archive 500 "stage_error" (the disk has no room for its check).
# Skipped where mounting is not permitted.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret

work="$(new_dir)"
disk="$(new_dir)"
if ! mount -t tmpfs -o size=96m,mode=0700 tmpfs "$disk" 2>/dev/null; then
    echo "skipped: cannot mount a tmpfs here"
    exit 0
fi
trap 'for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
      umount "$disk"; e2e_cleanup' EXIT

start_registry "$disk"
add_user alice publisher
PUB="$(token_of alice '["read","publish"]')"
mkdir -p "$work/honest"
head -c 3000000 /dev/urandom >"$work/honest/blob"
tar -C "$work" -cf "$work/honest.tar" honest

# Leave 40 MB free.
free="$(df --output=avail -B1 "$disk" | tail -n 1)"
head -c $((free - 40000000)) /dev/zero >"$disk/filler"

python3 - "$PORT" "$PUB" "$work" <<'PY' &
import os, socket, sys, threading, time

port, token, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SIZE, RATE, PIECE = 8 << 20, 4_000_000, 131072
outcomes, lock = {}, threading.Lock()


def junk(address, serial):
    head = ("PUT /api/v1/packages/junk/1.%d.0 HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
            "Content-Length: %d\r\n\r\n" % (serial, token, SIZE)).encode()
    answer = b""
    with socket.socket() as s:
        s.bind((address, 0))
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(head)
            began = time.monotonic()
            for offset in range(0, SIZE, PIECE):
                time.sleep(max(0.0, began + offset / RATE - time.monotonic()))
                s.sendall(os.urandom(PIECE))
        except OSError:
            pass  # answered before the whole body: the answer is read below
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    status = answer[9:12].decode() or "closed unanswered"
    with lock:
        outcomes[status] = outcomes.get(status, 0) + 1


threads = [threading.Thread(target=junk, args=("127.0.0.%d" % (10 + a), a * 2 + n)) for a in range(4) for n in range(2)]
for thread in threads:
    thread.start()
time.sleep(0.5)
open(work + "/ready", "w").close()
for thread in threads:
    thread.join()
with open(work + "/junk.log", "w") as log:
    log.write(" ".join("%s:%d" % item for item in sorted(outcomes.items())) + "\n")
PY
junk=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
began=$(date +%s%N)
http PUT /api/v1/packages/honest/1.0.0 --data-binary @"$work/honest.tar" -H "Authorization: Bearer $PUB"
took=$((($(date +%s%N) - began) / 1000000))
wait "$junk"
echo "honest publish: $STATUS in $took ms; junk: $(cat "$work/junk.log")"
expect_eq "$STATUS" 201 "the honest publish beside junk on a nearly full disk: $BODY"
grep -q -e "500" -e "closed" "$work/junk.log" && fail "junk answered 500 or closed unanswered: $(cat "$work/junk.log")"

python3 - "$work" <<'PY'
import io, os, sys, tarfile
work = sys.argv[1]
for name in ("slow1", "slow2"):
    with tarfile.open(os.path.join(work, name + ".tar"), "w") as tar:
        data = os.urandom(4 << 20)
        info = tarfile.TarInfo(name + "/blob")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
with tarfile.open(os.path.join(work, "bomb.tgz"), "w:gz") as tar:
    info = tarfile.TarInfo("bomb/zeros")
    info.size = 50_000_000
    tar.addfile(info, io.BytesIO(bytes(info.size)))
PY
slow=()
for n in 1 2; do
    curl -s -o /dev/null -w '%{http_code}' --interface "127.0.0.2$n" --limit-rate 1M -T "$work/slow$n.tar" \
        -H "Authorization: Bearer $PUB" "$BASE/api/v1/packages/slow$n/1.0.0" >"$work/slow$n.status" &
    slow+=($!)
done
sleep 1
http PUT /api/v1/packages/bomb/1.0.0 --data-binary @"$work/bomb.tgz" -H "Authorization: Bearer $PUB"
wait "${slow[@]}"
echo "beside the unpacked archive ($STATUS): $(cat "$work/slow1.status") $(cat "$work/slow2.status")"
expect_eq "$(cat "$work/slow1.status") $(cat "$work/slow2.status")" "201 201" "uploads stored beside a tree unpacked for a check"
case "$STATUS" in
    201) ;;
    500) grep -q '"stage_error"' <<<"$BODY" || fail "the archive's 500 is no stage_error: $BODY" ;;
    *) fail "the archive that unpacks to 50 MB: $STATUS $BODY" ;;
esac

# A lone body is granted only what the disk has beyond its reserve: with 20 MiB free, one client
# sends 20 MiB less 24 KiB of a 30,000,000-byte release and pauses; another client's 51,200-byte
# publish is still stored (201, not 500 for a disk the lone body filled), and the lone body, which the
# disk has no more room for, is answered 500 "storage_error" rather than take the room small writes
# need.
rm -f "$disk/filler"
free="$(df --output=avail -B1 "$disk" | tail -n 1)"
head -c $((free - 20 * 1048576)) /dev/zero >"$disk/filler"
mkdir -p "$work/small"
head -c 51200 /dev/urandom >"$work/small/blob"
tar -C "$work" -cf "$work/small.tar" small
python3 - "$PORT" "$PUB" "$work" <<'PY' &
import os, socket, sys

port, token, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
head = ("PUT /api/v1/packages/lone/1.0.0 HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
        "Content-Length: 30000000\r\n\r\n" % token).encode()
answer = b""
with socket.socket() as s:
    s.bind(("127.0.0.31", 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(head)
    left = 20 * 1048576 - 24 * 1024
    try:
        while left > 0:
            left -= s.send(os.urandom(min(left, 65536)))
    except socket.timeout:
        pass  # not read further for 5 s: the disk holds no more for it
    except OSError:
        pass  # answered before the whole body
    open(work + "/lone.paused", "w").close()
    s.settimeout(60)
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except OSError:
        pass
with open(work + "/lone.status", "w") as log:
    log.write((answer[9:12].decode() or "closed unanswered") + "\n")
PY
lone=$!
for _ in $(seq 900); do [ -e "$work/lone.paused" ] && break; sleep 0.1; done
[ -e "$work/lone.paused" ] || fail "the lone body never paused"
http PUT /api/v1/packages/small/1.0.0 --data-binary @"$work/small.tar" -H "Authorization: Bearer $PUB"
expect_eq "$STATUS" 201 "a small publish beside a lone body on a nearly full disk: $BODY"
wait "$lone"
expect_eq "$(cat "$work/lone.status")" 500 "the lone body that the disk has no room for"
