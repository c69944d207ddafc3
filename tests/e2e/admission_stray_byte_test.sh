# A client that sends anything after its request (one stray byte, or its next request pipelined)
# once its 16 MiB download has begun still gets the whole download: the connection is not closed
# with that input unread while the answer is on its way, which would reset it short of its end.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
publish_demo 16777216

python3 - "$PORT" "$work/demo.tar" <<'PY' || fail "a download with input after its request was cut"
import socket, sys

port, path = int(sys.argv[1]), sys.argv[2]
expected = open(path, "rb").read()
REQUEST = b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\nHost: e2e\r\n\r\n"
AFTER = {"a stray byte": b"x", "a pipelined request": b"GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\n\r\n"}

for what, extra in AFTER.items():
    for attempt in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(REQUEST)
        data = s.recv(65536)
        s.sendall(extra)
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass  # judged below by what arrived
        s.close()
        body = data[data.find(b"\r\n\r\n") + 4 :]
        print("%s, try %d: %d of %d bytes" % (what, attempt + 1, len(body), len(expected)))
        # Whatever the registry makes of the extra input comes after the whole download.
        whole = data.startswith(b"HTTP/1.1 200 ") and body[: len(expected)] == expected
        assert whole, "%s: %d bytes arrived" % (what, len(body))
PY
stop_registry
