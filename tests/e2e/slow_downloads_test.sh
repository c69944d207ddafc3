# Downloads on slow links, with the server's own limits: a reader taking 40 KB/s for 45 s gets
# every byte it reads, a reader that takes a few megabytes at once and then nothing for 50 s (as a
# client limiting its rate does) gets the whole download, and a reader that stops reading for 85 s,
# longer than the stall limit, is not cut off while nobody waits for its slot and then gets the
# whole download; health requests are answered all along.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
# 8 MiB: many times what the registry's send buffer and a stalled reader's receive buffer hold, so
# that every reader below still has most of its answer to come while it pauses.
publish_demo 8388608
echo "published; readers start"

python3 - "$PORT" "$work/demo.tar" <<'PY' || fail "slow downloads"
import socket, sys, threading, time

port, path = int(sys.argv[1]), sys.argv[2]
expected = open(path, "rb").read()
REQUEST = b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n"
TCP_ESTABLISHED = 1
failures = []


def tcp_state(s):
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)[0]


def slow_reader():
    # 40 KB/s, paced against the clock, for 45 s.
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(REQUEST)
    data = b""
    began = time.monotonic()
    try:
        while time.monotonic() - began < 45:
            due = int(40000 * (time.monotonic() - began)) - len(data)
            if due > 0:
                chunk = s.recv(min(due, 65536))
                if not chunk:
                    failures.append("slow reader: closed after %d bytes" % len(data))
                    return
                data += chunk
            time.sleep(0.05)
    except OSError as error:
        failures.append("slow reader: %s after %d bytes in %.1f s" % (error, len(data), time.monotonic() - began))
        return
    body = data[data.find(b"\r\n\r\n") + 4 :]
    if not data.startswith(b"HTTP/1.1 200 ") or len(body) < 1500000 or body != expected[: len(body)]:
        failures.append("slow reader: %d body bytes, not the file's first ones" % len(body))


def pausing_reader():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(REQUEST)
    data = b""
    try:
        while len(data) < 4000000:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        time.sleep(50)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as error:
        failures.append("pausing reader: %s after %d bytes" % (error, len(data)))
        return
    body = data[data.find(b"\r\n\r\n") + 4 :]
    if not data.startswith(b"HTTP/1.1 200 ") or body != expected:
        failures.append("pausing reader: %d body bytes, not the whole file" % len(body))


def stalled_reader():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(REQUEST)
    data = s.recv(1024)
    time.sleep(85)
    if tcp_state(s) != TCP_ESTABLISHED:
        failures.append("stalled reader: cut off within 85 s while nobody waited for its slot")
        return
    print("stalled reader: still connected after 85 s; reading the rest", flush=True)
    # The rest through a window wider than the stall's 4 KiB: on a busy machine a few KiB a wakeup
    # would take minutes.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 262144)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as error:
        failures.append("stalled reader: %s after %d bytes" % (error, len(data)))
        return
    body = data[data.find(b"\r\n\r\n") + 4 :]
    if not data.startswith(b"HTTP/1.1 200 ") or body != expected:
        failures.append("stalled reader: %d body bytes, not the whole file" % len(body))


readers = [threading.Thread(target=reader) for reader in (slow_reader, pausing_reader, stalled_reader)]
for reader in readers:
    reader.start()
for _ in range(9):
    time.sleep(5)
    probe = socket.create_connection(("127.0.0.1", port))
    probe.settimeout(10)
    probe.sendall(b"GET /api/v1/health HTTP/1.1\r\n\r\n")
    if not probe.recv(65536).startswith(b"HTTP/1.1 200 "):
        failures.append("health during the slow downloads")
    probe.close()
for reader in readers:
    reader.join()
    print("a reader ended", flush=True)
assert not failures, "; ".join(failures)
PY
stop_registry
