# Many connections at once: clients that send half a head or nothing at all hold only their own
# connection, a chunked upload is refused with 501, and a download reader that stops reading is
# cut off while everyone else is served.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

dir="$(new_dir)"
work="$(new_dir)"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
start_registry "$dir"

# 1. Five half-sent heads and an idle connection do not hold up a health request; the half-sent
#    ones are then answered when they complete.
python3 - "$PORT" <<'PY' || fail "held connections delayed others"
import socket, sys
port = int(sys.argv[1])
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    return s
def answer(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
idle = connect()
halves = [connect() for _ in range(5)]
for index, s in enumerate(halves):
    s.sendall(b"GET /api/v1/health?h=%d HTTP/1.1\r\nHost: x\r\n" % index)
probe = connect()
probe.sendall(b"GET /api/v1/health HTTP/1.1\r\n\r\n")
assert answer(probe).startswith(b"HTTP/1.1 200 "), "health while others are held"
for s in halves:
    s.sendall(b"\r\n")
    assert answer(s).startswith(b"HTTP/1.1 200 "), "completed half-sent head"
idle.close()
PY

# 2. A chunked upload (what `curl -T -` sends) is refused, not read as an empty body.
add_user alice publisher
PUB="$(token_of alice '["read","publish"]')"
[ "$PUB" != null ] || fail "no token"
head -c 65536 /dev/urandom >"$work/chunk"
http PUT /api/v1/packages/demo/1.0.0 -T - -H "Authorization: Bearer $PUB" <"$work/chunk"
expect_error 501 not_implemented "Transfer-Encoding is not supported; send Content-Length"
http GET /api/v1/packages/demo
expect_eq "$STATUS" 404 "nothing was published by the chunked upload"

# 3. A reader that stops reading a 16 MiB download is cut off; health answers meanwhile.
mkdir -p "$work/demo"
head -c 16777216 /dev/urandom >"$work/demo/blob"
tar -C "$work" -cf "$work/demo.tar" demo
S="$(sha256sum "$work/demo.tar" | cut -d' ' -f1)"
http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" -H "Authorization: Bearer $PUB" \
    -H "x-content-sha256: $S"
expect_eq "$STATUS" 201 "publish: $BODY"
python3 - "$PORT" "$(stat -c %s "$work/demo.tar")" <<'PY' || fail "stalled reader"
import socket, sys, time
port, size = int(sys.argv[1]), int(sys.argv[2])
reader = socket.socket()
reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
reader.connect(("127.0.0.1", port))
reader.settimeout(10)
reader.sendall(b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n")
received = len(reader.recv(1024))
for _ in range(3):
    probe = socket.create_connection(("127.0.0.1", port))
    probe.settimeout(10)
    probe.sendall(b"GET /api/v1/health HTTP/1.1\r\n\r\n")
    assert probe.recv(65536).startswith(b"HTTP/1.1 200 "), "health during the stalled download"
    probe.close()
# The stall under test: well past the 10 s a response may stand still.
time.sleep(15)
try:
    while True:
        chunk = reader.recv(65536)
        if not chunk:
            break
        received += len(chunk)
except ConnectionResetError:
    pass
assert received < size, "the whole download arrived: %d of %d" % (received, size)
PY
stop_registry
