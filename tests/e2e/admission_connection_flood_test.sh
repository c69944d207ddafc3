# One address opening connections that send nothing, its first 64 spaced out and then 100 a second,
# does not hold the way in for others: at a descriptor limit of 1024 and at the default, health
# requests from another address, sent after some seconds of the flood, are each answered 200
# within seconds (connections are taken off the listen backlog promptly, and the flooding address
# keeps at most its share of the waiting places).
source "$(dirname "$0")/lib.sh"

export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
limited="$(descriptor_limited 1024)"

for limit in 1024 default; do
    if [ "$limit" = 1024 ]; then BIN="$limited" start_registry "$(new_dir)"; else start_registry "$(new_dir)"; fi
    python3 -B - "$PORT" "$(dirname "$0")" "$limit" <<'PY' || fail "a connection flood held the way in (limit $limit)"
import sys

port, limit = int(sys.argv[1]), sys.argv[3]
sys.path.insert(0, sys.argv[2])
from admission_clients import SilentFlood, health_probe, raise_descriptor_limit, run_for

raise_descriptor_limit(8192)
flood = SilentFlood(port, "127.0.0.10")
run_for(10, flood)  # 64 spaced out over 3.2 s, then 100 a second
health = health_probe(port, within=10.0)
run_for(30, flood, health, until=health.done)
print("limit %s: %d connections opened, %d closed by the registry; health from another address: %s"
      % (limit, flood.opened, flood.closed, health.summary()))
flood.close()
assert health.all_answered(), "held up"
PY
    stop_registry
done
