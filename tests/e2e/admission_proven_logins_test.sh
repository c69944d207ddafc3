# Failed logins for "admin" from fresh addresses, 150 in flight (each from an address never used
# before, the next as soon as one is answered, so that the password checks are busy and the costly
# queue full of them), do not keep the administrator out once it has proven itself: its logins are
# each answered 200 at the first try, from the address it logged in from before, and (after a
# restart, which keeps the key that signs device cookies but forgets addresses) with its device
# cookie from an address it never used.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
start_registry "$dir"

headers="$(new_dir)/headers"
curl -s -D "$headers" -o /dev/null --interface 127.0.0.5 -X POST "$BASE/api/v1/auth/login" \
    -d '{"username":"admin","password":"admin-secret"}'
set_device="$(sed -n 's/^Set-Cookie: \(qel_device=[^;]*\)\(;.*\)\r$/\1 \2/p' "$headers")"
device="${set_device%% *}"
expect_eq "${set_device#* }" "; HttpOnly; SameSite=Strict; Path=/api/v1/auth/login; Max-Age=2592000" \
    "the device cookie's attributes"
expect_eq "$(stat -c %a "$dir/device-cookie.key")" 600 "the mode of the device cookie key"

# attacked_logins ADDRESS [COOKIE]: the attack, then 7 of the administrator's logins from ADDRESS,
# one a second, each sent once.
attacked_logins() {
    python3 -B -u - "$PORT" "$(dirname "$0")" "$@" <<'PY'
import sys

port, address = int(sys.argv[1]), sys.argv[3]
cookie = sys.argv[4] if len(sys.argv) > 4 else None
sys.path.insert(0, sys.argv[2])
from admission_clients import FreshAddresses, Probe, login_request, raise_descriptor_limit, run_for

raise_descriptor_limit(4096)
attack = FreshAddresses(port, login_request("admin", "not-the-password"), 150)
# Until the queue is full of them and turns some away.
run_for(45, attack, until=lambda: attack.answers.get("503", 0) >= 20)
admin = Probe(port, address, login_request("admin", "admin-secret", cookie), 7, 1.0, 60.0)
run_for(75, attack, admin, until=admin.done)
attack.close()
print("failed logins from %d fresh addresses answered %s; the administrator's from %s%s: %s"
      % (attack.opened, attack.answers, address, " with its device cookie" if cookie else "", admin.summary()))
assert attack.answers.get("503", 0) >= 20, "the attack never filled the queue"
assert admin.all_answered(), "the administrator's login"
PY
}

attacked_logins 127.0.0.5 || fail "the administrator's login from its address was refused beside the attack"
stop_registry
start_registry "$dir"
attacked_logins 127.0.0.7 "$device" || fail "the administrator's login with its device cookie was refused beside the attack"
stop_registry
