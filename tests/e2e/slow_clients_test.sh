# Many connections at once: clients that send half a head or nothing at all hold only their own
# connection, and a chunked upload is refused with 501 (slow and stalled download readers are the
# case of slow_downloads_test.sh).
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

stop_registry
