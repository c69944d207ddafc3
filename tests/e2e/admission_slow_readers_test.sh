# At a descriptor limit of 1024 (298 connection slots, 64 to one address): five addresses each keep
# 64 downloads read at 9 to 10 KB/s (above any rate floor a reader could be held to), more than
# every slot. Health requests from another address are still each answered 200 within seconds: an
# address waiting for a slot takes one from the address that holds the most. READER_ADDRESSES sets
# the number of reading addresses (5 by default; 1 leaves room, as a check of the case itself).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

limited="$(descriptor_limited 1024)"
BIN="$limited" start_with_publisher
publish_demo 16777216

python3 -B - "$PORT" "$(dirname "$0")" <<'PY' || fail "another address's health requests were held up by slow readers"
import os, sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import SlowReaders, health_probe, raise_descriptor_limit, run_for

ADDRESSES = int(os.environ.get("READER_ADDRESSES", 5))
raise_descriptor_limit(2048)
readers = SlowReaders(port, ["127.0.0.%d" % (10 + a) for a in range(ADDRESSES)], 64,
                      "/api/v1/packages/demo/1.0.0/download", lambda index: 9000 + index % 11 * 100)
run_for(8, readers)  # the readers have taken every slot, and hold them as long as they read
health = health_probe(port, within=15.0)
run_for(60, readers, health, until=health.done)
print("health beside %d slow readers: %s" % (ADDRESSES * 64, health.summary()))
assert health.all_answered(), "held up"
PY
stop_registry
