# Many addresses of one account weigh as one caller: at a descriptor limit of 1024 (298 connection
# slots), a second publisher keeps 450 uploads going with its token, each from an address never used
# before, declaring a 32 MiB release and sending 500 bytes every 0.5 s, each one that is answered
# replaced at once from a new address. From an address of its own, the publisher "alice" asks for
# health every second and publishes three 3 MB releases one after another at 200 KB/s, so that each
# holds its slot past the 10 s after which equals take turns: each health request is answered 200
# and each publish 201, none 503, all within generous bounds.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

limited="$(descriptor_limited 1024)"
BIN="$limited" start_with_publisher
add_user mallory publisher
ROTATING="$(token_of mallory '["read","publish"]')"
[ "$ROTATING" != null ] || fail "no token for the second publisher"

python3 -B - "$PORT" "$(dirname "$0")" "$PUB" "$ROTATING" <<'PY' || fail "an account's rotating uploads held up another publisher"
import io, os, sys, tarfile

port, publisher, rotating = int(sys.argv[1]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[2])
from admission_clients import FreshTrickles, Probe, health_probe, raise_descriptor_limit, run_for

INFLIGHT = 450
raise_descriptor_limit(4096)


def upload_head(serial):
    return (b"PUT /api/v1/packages/rotating/1.%d.0 HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
            b"Content-Length: 33554432\r\n\r\n" % (serial, rotating.encode()))


def publish(version):
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        data = os.urandom(3000000)
        info = tarfile.TarInfo("honest/blob")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    body = archive.getvalue()
    return Probe(port, "127.0.0.2",
                 b"PUT /api/v1/packages/honest/%s HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer %s\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (version.encode(), publisher.encode(), len(body), body),
                 1, 1, 60.0, rate=200000)


uploads = FreshTrickles(port, upload_head, b"x" * 500, 0.5, INFLIGHT)
run_for(10, uploads)  # every slot is held, the rest wait
health = health_probe(port, count=30, spacing=1.0, within=30.0)
publishes = []
for version in ("1.0.0", "1.0.1", "1.0.2"):
    publishes.append(publish(version))
    run_for(70, uploads, health, publishes[-1], until=publishes[-1].done)
run_for(40, uploads, health, until=health.done)
uploads.close()
statuses = sorted(set(answer[9:12].decode() or "none" for answer, _ in health.ended))
print("beside %d rotating uploads of one account (%d addresses, answered %s): publishes %s; health %d answered"
      " %s, worst %.2f s" % (INFLIGHT, uploads.opened, uploads.answers, ", ".join(p.summary() for p in publishes),
                             len(health.ended), "/".join(statuses), max(took for _, took in health.ended)))
assert all(p.all_answered(b"201") for p in publishes), "a publish"
assert health.all_answered(), "health"
assert not {"401", "403", "413"} & set(uploads.answers), "an upload was refused from its head: it exercises nothing"
PY
stop_registry
