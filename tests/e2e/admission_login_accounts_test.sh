# Logins for one reader's account from 200 addresses, each address logging in again 2 s after its
# answer (so that no address is busy by its own asking), keep the password checks busy with one
# account. The administrator's logins from another address are each answered 200: a password check
# is per account, so the costly queue is shared between accounts as well as addresses.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user bob reader

python3 -B -u - "$PORT" "$(dirname "$0")" <<'PY' || fail "the administrator's login was refused beside one account's crowd"
import sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import Probe, Repeaters, login_request, raise_descriptor_limit, run_for

ADDRESSES = 200

raise_descriptor_limit(2048)
# bob's right password from every address, the next login of an address 2 s after its answer.
crowd = Repeaters(port, ["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)],
                  lambda address: login_request("bob", "password1"), gap=2.0)
# Until the checks are busy with bob's account and some of the crowd has been refused for room.
run_for(60, crowd, until=lambda: crowd.answers.get("503", 0) >= 20)
admin = Probe(port, "127.0.0.2", login_request("admin", "admin-secret"), 6, 1.0, 30.0)
run_for(60, crowd, admin, until=admin.done)
print("bob's logins from %d addresses answered %s; the administrator's: %s" % (ADDRESSES, crowd.answers, admin.summary()))
assert crowd.answers.get("503", 0) >= 20, "the crowd never filled the queue"
assert admin.all_answered(), "the administrator's login"
PY
stop_registry
