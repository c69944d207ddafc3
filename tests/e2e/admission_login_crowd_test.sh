# Logins back to back from 200 addresses (half with a reader's right password, half with wrong
# passwords for ever new names, so that every one costs a password check) keep the password checks
# busy. The administrator's logins from another address, each sent a second after the last is
# answered (as a person logs in again), are still each answered 200 within seconds: an address that has asked for nothing
# lately goes before the busy ones, and takes a waiting place from the newest entry of a busy
# address, equals included. (Sent whatever came of the last, on a loaded sanitizer build whose
# password checks take seconds, the administrator's next login would find its own still queued, or
# just taken, and count as busy itself.)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user bob reader

python3 -B -u - "$PORT" "$(dirname "$0")" <<'PY' || fail "the administrator's login waited behind busy addresses"
import sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import Probe, Repeaters, login_request, raise_descriptor_limit, run_for

ADDRESSES = 200


class Logins(Repeaters):
    """One login at a time from each address, the next once it is answered: even addresses with
    bob's right password, odd ones with a wrong one for a name not asked before."""

    def __init__(self, addresses):
        super().__init__(port, addresses, self.login_of)
        self.right, self.serial = {address: a % 2 == 0 for a, address in enumerate(addresses)}, 0

    def login_of(self, address):
        self.serial += 1
        if self.right[address]:
            return login_request("bob", "password1")
        return login_request("nobody%d" % self.serial, "not-the-password")


def checked():
    """Logins the registry has checked so far (answered other than 503)."""
    return sum(count for status, count in logins.answers.items() if status != "503")


raise_descriptor_limit(2048)
logins = Logins(["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)])
# Every address is new at first: once the first queue-full of them has been checked (a password
# check is slow in a sanitizer build), each of them has been busy lately.
run_for(90, logins, until=lambda: checked() >= 64)
admin = Probe(port, "127.0.0.2", login_request("admin", "admin-secret"), 6, 2.0, 60.0, one_at_a_time=True)
run_for(150, logins, admin, until=admin.done)
print("logins from %d addresses answered %s; the administrator's: %s" % (ADDRESSES, logins.answers, admin.summary()))
assert admin.all_answered(), "the administrator's login"
PY
stop_registry
