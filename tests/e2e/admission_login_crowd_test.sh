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
import json, selectors, sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import NOT_YET, Probe, connecting, raise_descriptor_limit, run_for

ADDRESSES = 200


def login(username, password):
    body = json.dumps({"username": username, "password": password}).encode()
    return (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class Logins:
    """One login at a time from each address, the next once it is answered: even addresses with
    bob's right password, odd ones with a wrong one for a name not asked before."""

    def __init__(self, addresses):
        self.selector = selectors.DefaultSelector()
        self.answers, self.serial = {}, 0
        for a, address in enumerate(addresses):
            self.open(address, a % 2 == 0)

    def open(self, address, right):
        self.serial += 1
        request = login("bob", "password1") if right else login("nobody%d" % self.serial, "not-the-password")
        self.selector.register(connecting(port, address), selectors.EVENT_WRITE, [address, right, request, b""])

    def step(self, now):
        for key, events in self.selector.select(timeout=0):
            s, state = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    s.send(state[2])
                    self.selector.modify(s, selectors.EVENT_READ, state)
                    continue
                chunk = s.recv(4096)
                if chunk:
                    state[3] += chunk
                    continue
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
            status = state[3][9:12].decode() or "none"
            self.answers[status] = self.answers.get(status, 0) + 1
            self.selector.unregister(s)
            s.close()
            self.open(state[0], state[1])


def checked():
    """Logins the registry has checked so far (answered other than 503)."""
    return sum(count for status, count in logins.answers.items() if status != "503")


raise_descriptor_limit(2048)
logins = Logins(["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)])
# Every address is new at first: once the first queue-full of them has been checked (a password
# check is slow in a sanitizer build), each of them has been busy lately.
run_for(90, logins, until=lambda: checked() >= 64)
admin = Probe(port, "127.0.0.2", login("admin", "admin-secret"), 6, 2.0, 60.0, one_at_a_time=True)
run_for(150, logins, admin, until=admin.done)
print("logins from %d addresses answered %s; the administrator's: %s" % (ADDRESSES, logins.answers, admin.summary()))
assert admin.all_answered(), "the administrator's login"
PY
stop_registry
