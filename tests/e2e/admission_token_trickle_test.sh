# 64 addresses with a read-only token of one reader each hold two POST /api/v1/tokens requests
# declaring 1 MiB (the largest JSON body, which the route takes) and sending a byte every 5 s; the
# reader's account holds the 64 slots of an address, and its heads beyond them are answered busy and
# sent again. Such slow bodies give their share of body storage up to a caller that sends: an honest
# 1 MiB publish of another account from another address is answered 201 within seconds, and no
# trickle is refused from its head.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user trudy reader
READER="$(token_of trudy '["read"]')"
[ "$READER" != null ] || fail "no read-only token"

python3 -B - "$PORT" "$(dirname "$0")" "$READER" "$PUB" <<'PY' || fail "an honest publish waited behind trickled token requests"
import io, os, sys, tarfile

port, reader, publisher = int(sys.argv[1]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[2])
from admission_clients import Probe, Trickles, raise_descriptor_limit, run_for

raise_descriptor_limit(1024)
head = (b"POST /api/v1/tokens HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
        b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" % reader.encode())
trickles = Trickles(port, ["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(64)], 2, head,
                    b'{"label":"' + b"x" * 100, 5.0)
run_for(6, trickles)

archive = io.BytesIO()
with tarfile.open(fileobj=archive, mode="w", format=tarfile.USTAR_FORMAT) as tar:
    data = os.urandom(1 << 20)
    info = tarfile.TarInfo("demo/blob")
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))
body = archive.getvalue()
publish = Probe(port, "127.0.0.2",
                b"PUT /api/v1/packages/demo/1.0.0 HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (publisher.encode(), len(body), body), 1, 1, 30.0)
run_for(60, trickles, publish, until=publish.done)
print("publish beside 128 trickled token requests: %s; the trickles were answered %s"
      % (publish.summary(), trickles.answers))
assert publish.all_answered(b"201"), "the publish"
assert "413" not in trickles.answers, "a trickle was refused from its head: it exercises nothing"
PY
stop_registry
