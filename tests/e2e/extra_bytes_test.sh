# Bodies on disk and answers that nothing sent after a request can cut:
#   1. A 16 MiB publish goes through the body spool (tmp/bodies) and leaves no file there.
#   2. Its 16 MiB download is delivered whole to a client that sent a stray byte after its request,
#      one that pipelined a second request, and one that sends a byte while the answer comes: the
#      registry reads and drops those bytes and closes without a reset.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
[ -d "$dir/tmp/bodies" ] || fail "no body spool directory at start"
publish_demo 16777216
staging_is_empty "$dir"

python3 - "$PORT" "$work/demo.tar" <<'PY' || fail "downloads with extra bytes"
import socket, sys

port, path = int(sys.argv[1]), sys.argv[2]
expected = open(path, "rb").read()
REQUEST = b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\nHost: e2e\r\n\r\n"
failures = []


def download(name, extra, byte_while_reading):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    s.sendall(REQUEST + extra)
    data = b""
    sent_late = False
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            if byte_while_reading and not sent_late:
                s.sendall(b"y")
                sent_late = True
    except ConnectionResetError:
        failures.append("%s: reset after %d bytes" % (name, len(data)))
        return
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 "):
        failures.append("%s: %r" % (name, head[:40]))
    elif body != expected:
        failures.append("%s: %d of %d body bytes" % (name, len(body), len(expected)))


download("a stray byte", b"x", False)
download("a pipelined request", b"GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\n\r\n", False)
download("a byte while the answer comes", b"", True)
for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
PY
stop_registry
echo "extra bytes: ok"
