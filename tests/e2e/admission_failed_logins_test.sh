# Failed logins from many addresses (300, each sending its next as soon as one is answered, so
# that each costs a password derivation until its address is throttled) do not hold cheap requests
# up: health requests from another address are each answered 200 within seconds, and a download
# arrives whole in about its own time.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
publish_demo 4194304

python3 -B - "$PORT" "$(dirname "$0")" "$work/demo.tar" <<'PY' || fail "failed logins held cheap requests up"
import sys

port, path = int(sys.argv[1]), sys.argv[3]
sys.path.insert(0, sys.argv[2])
from admission_clients import Probe, Repeaters, health_probe, raise_descriptor_limit, run_for

ADDRESSES = 300
BODY = b'{"username":"admin","password":"not-the-password"}'
LOGIN = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
         b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))

raise_descriptor_limit(4096)
# One failed login at a time from each address, the next once it is answered.
logins = Repeaters(port, ["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)],
                   lambda address: LOGIN)
run_for(3, logins)
health = health_probe(port, within=5.0)
download = Probe(port, "127.0.0.3", b"GET /api/v1/packages/demo/1.0.0/download HTTP/1.1\r\nHost: e2e\r\n\r\n",
                 1, 1, 20.0)
run_for(40, logins, health, download, until=lambda: health.done() and download.done())
print("failed logins answered: %s; health: %s" % (logins.answers, health.summary()))
answer, took = download.ended[0] if download.ended else (b"", 0)
print("download: %s in %.2f s" % (answer[9:12].decode() or "none", took))
expected = open(path, "rb").read()
assert download.all_answered() and answer[answer.find(b"\r\n\r\n") + 4 :] == expected, "the download"
assert health.all_answered(), "health held up"
PY
stop_registry
