# A stop stops listening as it begins: connections made while it drains the answers already made (up
# to 2 s, with a reader that takes nothing of a long download) are refused at once, not left in the
# listen backlog to be reset at exit, and the stop still ends with status 0. Three stops by SIGTERM.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
# 8 MiB: far more than the registry's send buffer and a stalled reader's receive buffer hold, so
# that the stop has an answer to drain for as long as it drains any.
publish_demo 8388608

for round in 1 2 3; do
    [ "$round" -eq 1 ] || start_registry "$dir"
    python3 - "$PORT" "$PID" <<'PY' || fail "round $round: a connection made during the stop"
import os, signal, socket, sys, threading, time

port, pid = int(sys.argv[1]), int(sys.argv[2])


def connect(receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def until_close(s):
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


# A reader that takes the first bytes of the download and then nothing: the stop drains its answer.
reader = connect(4096)
reader.sendall(b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\n\r\n")
assert reader.recv(12, socket.MSG_WAITALL) == b"HTTP/1.1 200", "the download did not begin"
# A head still arriving, which the stop closes as it begins (or answers busy, had it found it still
# in the backlog): either says that the stop has begun.
half = connect()
half.sendall(b"GET /api/v1/health HTTP/1.1\r\n")
os.kill(pid, signal.SIGTERM)
closing = until_close(half)
assert closing == b"" or closing.startswith(b"HTTP/1.1 503 "), "the half-sent head got %r" % closing[:40]

outcomes = []


waits = []


def newcomer():
    began = time.monotonic()
    try:
        outcomes.append(newcomer_outcome())
    finally:
        waits.append(time.monotonic() - began)


def newcomer_outcome():
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
    except ConnectionRefusedError:
        return "refused"
    try:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\n\r\n")
        data = until_close(s)
    except OSError as error:
        return type(error).__name__
    return data[:12].decode(errors="replace") if data else "closed unanswered"


# Newcomers while the stop drains: each is refused, or answered busy; none waits to be reset.
threads = [threading.Thread(target=newcomer) for _ in range(50)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
wrong = sorted(set(o for o in outcomes if o not in ("refused", "HTTP/1.1 503")))
# How long they waited is shown, not checked: the outcome is what is promised.
print("newcomers: %d refused, %d answered busy, the longest wait %.3f s"
      % (outcomes.count("refused"), outcomes.count("HTTP/1.1 503"), max(waits)))
if wrong or len(outcomes) != len(threads):
    sys.exit("newcomers got: %s" % ", ".join(wrong))
PY
    status=0
    wait "$PID" || status=$?
    expect_eq "$status" 0 "exit status of stop $round"
done
