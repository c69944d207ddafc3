# Logins for one reader's account from 200 addresses, each address logging in again 2 s after its
# answer (so that no address is busy by its own asking), keep the password checks busy with one
# account. The administrator's logins from another address are each answered 200: a password check
# is per account, so the costly queue is shared between accounts as well as addresses.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user bob reader

python3 -B -u - "$PORT" "$(dirname "$0")" <<'PY' || fail "the administrator's login was refused beside one account's crowd"
import json, selectors, sys

port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from admission_clients import NOT_YET, Probe, connecting, raise_descriptor_limit, run_for

ADDRESSES = 200
GAP = 2.0


def login(username, password):
    body = json.dumps({"username": username, "password": password}).encode()
    return (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class Crowd:
    """bob's right password from every address, the next login of an address GAP s after its answer."""

    def __init__(self, addresses):
        self.selector = selectors.DefaultSelector()
        self.answers, self.due = {}, {address: 0.0 for address in addresses}

    def step(self, now):
        for address, due in list(self.due.items()):
            if due <= now:
                del self.due[address]
                self.selector.register(connecting(port, address), selectors.EVENT_WRITE, [address, b""])
        if not self.selector.get_map():
            return
        for key, events in self.selector.select(timeout=0):
            s, state = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    s.send(login("bob", "password1"))
                    self.selector.modify(s, selectors.EVENT_READ, state)
                    continue
                chunk = s.recv(4096)
                if chunk:
                    state[1] += chunk
                    continue
            except OSError as error:
                if error.errno in NOT_YET:
                    continue
            status = state[1][9:12].decode() or "none"
            self.answers[status] = self.answers.get(status, 0) + 1
            self.selector.unregister(s)
            s.close()
            self.due[state[0]] = now + GAP


raise_descriptor_limit(2048)
crowd = Crowd(["127.0.%d.%d" % (1 + a // 200, 10 + a % 200) for a in range(ADDRESSES)])
# Until the checks are busy with bob's account and some of the crowd has been refused for room.
run_for(60, crowd, until=lambda: crowd.answers.get("503", 0) >= 20)
admin = Probe(port, "127.0.0.2", login("admin", "admin-secret"), 6, 1.0, 30.0)
run_for(60, crowd, admin, until=admin.done)
print("bob's logins from %d addresses answered %s; the administrator's: %s" % (ADDRESSES, crowd.answers, admin.summary()))
assert crowd.answers.get("503", 0) >= 20, "the crowd never filled the queue"
assert admin.all_answered(), "the administrator's login"
PY
stop_registry
