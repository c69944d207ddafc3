# A download whose reader takes a few megabytes and then nothing for 90 s, as a client limiting its
# rate does, with nobody waiting for its slot: it is not cut for the pause, and gets the whole file.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
publish_demo 20971520

python3 - "$PORT" "$work/demo.tar" <<'PY' || fail "the paused reader did not get the whole file"
import socket, sys, time

port, path = int(sys.argv[1]), sys.argv[2]
expected = open(path, "rb").read()
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(30)
s.sendall(b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n")
data = b""
while len(data) < 4000000:
    chunk = s.recv(65536)
    assert chunk, "closed after %d bytes" % len(data)
    data += chunk
time.sleep(90)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
body = data[data.find(b"\r\n\r\n") + 4 :]
assert data.startswith(b"HTTP/1.1 200 ") and body == expected, "%d body bytes, not the whole file" % len(body)
PY
stop_registry
