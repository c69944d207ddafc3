# At a descriptor limit of 1024 (298 connection slots), 300 addresses each hold one download of a
# public release and never read past its first 64 bytes: every slot is held, one per address. Health
# requests from another address are still each answered 200 within seconds: while an address waits
# holding none, an address holding one more gives up its least productive occupant (a paused reader
# first), equals included.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

limited="$(descriptor_limited 1024)"
BIN="$limited" start_with_publisher
publish_demo 16777216

python3 -B - "$PORT" "$(dirname "$0")" <<'PY' || fail "another address's health requests waited behind equal holders"
import sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import UnreadDownloads, health_probe, raise_descriptor_limit, run_for

ADDRESSES = 300
raise_descriptor_limit(2048)
holders = UnreadDownloads(port, ["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)],
                          "/api/v1/packages/demo/1.0.0/download")
run_for(20, holders, until=lambda: holders.holding() >= 290)  # every slot is held, one per address
print("downloads holding their slot: %d" % holders.holding())
health = health_probe(port, within=15.0)
run_for(60, holders, health, until=health.done)
print("health beside %d equal holders: %s (%d downloads ended and opened again)"
      % (ADDRESSES, health.summary(), holders.reopened))
assert health.all_answered(), "held up"
PY
stop_registry
