# A build-cache blob sent over a slow link to an idle registry is read to its end and stored: no
# rate is asked of a body that keeps moving while nobody waits for what it holds. The body and the
# rate are E2E_SLOW_BLOB_BYTES and E2E_SLOW_BLOB_RATE (by default 240 KB at 24 KB/s, a 200 kbit/s
# link, 10 s; a 2 MB blob at that rate takes 85 s). A body its client ends early is answered 400
# "truncated_body", and one that stops without ending 408 only after a pause (not checked here: 10 s).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
size="${E2E_SLOW_BLOB_BYTES:-240000}"
rate="${E2E_SLOW_BLOB_RATE:-24000}"
head -c "$size" /dev/urandom >"$work/blob"
key="$(sha256sum "$work/blob" | cut -d' ' -f1)"

# send_slowly LENGTH BYTES_TO_SEND: a CAS PUT declaring LENGTH, of which BYTES_TO_SEND go at the rate
# in pieces of a tenth of a second, then the sending side is shut; prints the answer's status and code.
send_slowly() {
    python3 - "$PORT" "$PUB" "$key" "$work/blob" "$rate" "$1" "$2" <<'PY'
import json, socket, sys, time

port, token, key, path, rate, declared, sent = sys.argv[1:8]
body = open(path, "rb").read()
rate, declared, sent = int(rate), int(declared), int(sent)
piece = max(1, rate // 10)
with socket.create_connection(("127.0.0.1", int(port)), timeout=300) as s:
    s.sendall(("PUT /api/v1/cas/blobs/%s HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
               "Content-Length: %d\r\n\r\n" % (key, token, declared)).encode())
    began = time.monotonic()
    try:
        for offset in range(0, sent, piece):
            time.sleep(max(0.0, began + offset / rate - time.monotonic()))
            s.sendall(body[offset : min(sent, offset + piece)])
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # answered before the whole body: the answer is read below
    answer = b""
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except OSError:
        pass
head, _, payload = answer.partition(b"\r\n\r\n")
code = json.loads(payload).get("error", {}).get("code", "") if payload.startswith(b"{\"error\"") else ""
print(head[9:12].decode(), code or "-", "%.0f" % (time.monotonic() - began))
PY
}

read -r status code took <<<"$(send_slowly "$size" "$size")"
stored_in="$took"
expect_eq "$status" 201 "a slow blob ($code after $took s)"
curl -s -H "Authorization: Bearer $PUB" -o "$work/back" "$BASE/api/v1/cas/blobs/$key"
cmp -s "$work/blob" "$work/back" || fail "the stored blob differs from the one sent"

# The same blob's client ends its body halfway: told it sent less than it declared.
read -r status code took <<<"$(send_slowly "$size" $((rate / 2)))"
expect_eq "$status $code" "400 truncated_body" "a body its client ended"
echo "ok: $size bytes at $rate B/s stored in $stored_in s"
