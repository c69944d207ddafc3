# The build cache over HTTP: blobs and action records, workers, the queue, leases and results.
source "$(dirname "$0")/lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=cache-secret

data="$(new_dir)"
start_registry "$data"
http POST /api/v1/auth/login -d '{"username":"admin","password":"cache-secret"}' -c "$data.cookies"
csrf="$(echo "$BODY" | jq -r .csrf_token)"
session=(-b "$data.cookies" -H "x-csrf-token: $csrf")
http POST /api/v1/users "${session[@]}" -d '{"username":"pat","password":"password1","role":"publisher"}'
http POST /api/v1/users "${session[@]}" -d '{"username":"bob","password":"password1","role":"reader"}'
mint() {
    http POST /api/v1/auth/login -d "{\"username\":\"$1\",\"password\":\"password1\"}" -c "$data.$1"
    local user_csrf
    user_csrf="$(echo "$BODY" | jq -r .csrf_token)"
    http POST /api/v1/tokens -b "$data.$1" -H "x-csrf-token: $user_csrf" -d "{\"label\":\"t\",\"scopes\":$2}"
    echo "$BODY" | jq -r .token
}
mint pat '["read","publish"]' >"$data.p"
mint bob '["read"]' >"$data.r"
P=(-H "authorization: Bearer $(cat "$data.p")")
R=(-H "authorization: Bearer $(cat "$data.r")")
A="$(printf 'a%.0s' {1..64})"

error_of() { echo "$BODY" | jq -r '.error.code + " " + .error.message'; }

# Blobs.
work="$(new_dir)"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$work/big"
key="$(sha256sum "$work/big" | cut -d' ' -f1)"
http PUT "/api/v1/cas/blobs/$key" "${P[@]}" --data-binary "@$work/big"
expect_eq "$STATUS $BODY" '201 {"stored":true,"created":true}'
http PUT "/api/v1/cas/blobs/$key" "${P[@]}" --data-binary "@$work/big"
expect_eq "$STATUS $BODY" '200 {"stored":true,"created":false}'
curl -s "${R[@]}" -o "$work/back" -D "$work/headers" "$BASE/api/v1/cas/blobs/$key"
cmp -s "$work/big" "$work/back" || fail "20 MiB blob not read back whole"
grep -qi '^Content-Type: application/octet-stream' "$work/headers" || fail "blob content type"
http PUT "/api/v1/cas/blobs/$A" "${P[@]}" --data-binary 'x'
expect_eq "$STATUS $(error_of)" "400 digest_mismatch body SHA-256 does not match CAS key"
http PUT "/api/v1/cas/blobs/$key" "${R[@]}" --data-binary 'x'
expect_eq "$STATUS $(error_of)" "403 forbidden publish scope required"
http DELETE "/api/v1/cas/blobs/$key" "${P[@]}"
expect_eq "$STATUS $(error_of)" "405 method_not_allowed CAS supports GET and PUT"
http GET "/api/v1/cas/blobs/${A:0:63}B"
expect_eq "$STATUS $(error_of)" "400 invalid_key CAS key must be a SHA-256 hex digest"

# Unread downloads hold no copy of the blob each: the server's resident memory stays flat.
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/sixteen"
sixteen="$(sha256sum "$work/sixteen" | cut -d' ' -f1)"
http PUT "/api/v1/cas/blobs/$sixteen" "${P[@]}" --data-binary "@$work/sixteen"
expect_eq "$STATUS" 201
sleep 3 # past the settling time, so that the first read's digest check is remembered
curl -s "${R[@]}" -o "$work/back" "$BASE/api/v1/cas/blobs/$sixteen"
cmp -s "$work/sixteen" "$work/back" || fail "16 MiB blob not read back whole"
python3 - "$PORT" "$PID" "$sixteen" "$(cat "$data.r")" <<'PY' || fail "unread cache downloads"
import socket, sys, time

port, pid, key, token = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
READERS = 24


def resident_mib():
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


request = ("GET /api/v1/cas/blobs/%s HTTP/1.1\r\nauthorization: Bearer %s\r\n\r\n" % (key, token)).encode()
before = resident_mib()
readers = []
for _ in range(READERS):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.settimeout(60)
    s.sendall(request)
    head = s.recv(64)  # the answer has begun; nothing more is read
    assert head.startswith(b"HTTP/1.1 200 "), head
    readers.append(s)
time.sleep(2)
growth = resident_mib() - before
print("resident growth with %d unread 16 MiB cache downloads: %.1f MiB" % (READERS, growth))
for s in readers:
    s.close()
assert growth < 64, "the server grew by %.1f MiB" % growth
PY

# A damaged blob is absent until an upload of its bytes repairs it.
small="$work/small"
head -c $((1024 * 1024)) /dev/urandom >"$small"
small_key="$(sha256sum "$small" | cut -d' ' -f1)"
http PUT "/api/v1/cas/blobs/$small_key" "${P[@]}" --data-binary "@$small"
expect_eq "$STATUS" 201
stored="$data/action-cache/blobs/${small_key:0:2}/$small_key"
chmod u+w "$stored"
truncate -s $((512 * 1024)) "$stored"
http GET "/api/v1/cas/blobs/$small_key" "${R[@]}"
expect_eq "$STATUS $(error_of)" "404 not_found CAS object not found"
grep -q "^qel-registry: warning: .*damaged cache blob '$stored'" "$data.err" || fail "damaged blob not reported: $(cat "$data.err")"
http PUT "/api/v1/cas/blobs/$small_key" "${P[@]}" --data-binary "@$small"
expect_eq "$STATUS $BODY" '201 {"stored":true,"created":true}'
curl -s "${R[@]}" -o "$work/back" "$BASE/api/v1/cas/blobs/$small_key"
cmp -s "$small" "$work/back" || fail "repaired blob not read back whole"
http PUT "/api/v1/cas/blobs/$small_key" "${P[@]}" --data-binary "@$small"
expect_eq "$STATUS $BODY" '200 {"stored":true,"created":false}'

# Action records.
http PUT "/api/v1/cas/actions/$A" "${P[@]}" --data-binary '{"a":1}'
expect_eq "$STATUS" 201
curl -s "${R[@]}" -o "$work/record" -D "$work/headers" "$BASE/api/v1/cas/actions/$A"
expect_eq "$(cat "$work/record")" '{"a":1}'
grep -qi '^Content-Type: application/json; charset=utf-8' "$work/headers" || fail "record content type"
http PUT "/api/v1/cas/actions/$(printf 'b%.0s' {1..64})" "${P[@]}" --data-binary 'not json'
expect_eq "$STATUS $(error_of)" "400 invalid_json CAS action record must be JSON"

# Workers.
http POST /api/v1/workers "${P[@]}" -d '{"platform":"linux"}'
expect_eq "$STATUS" 201
worker="$(echo "$BODY" | jq -r .worker_id)"
[[ "$worker" =~ ^wrk_1_[0-9a-f]{12}$ ]] || fail "worker id $worker"
http POST /api/v1/workers -b "$data.cookies" -d '{}'
expect_eq "$STATUS $(echo "$BODY" | jq -r .error.code)" "403 csrf_failed"
http POST "/api/v1/workers/$worker/heartbeat" "${R[@]}"
expect_eq "$STATUS $(error_of)" "403 forbidden cannot heartbeat another user's worker"

# Queue, leases and results.
A2="$(printf 'c%.0s' {1..64})"
http POST /api/v1/queue "${P[@]}" -d "{\"action_keys\":[\"$A2\",42]}"
expect_eq "$STATUS $(error_of)" "400 invalid_key action keys must be SHA-256 hex digests"
http POST /api/v1/queue "${P[@]}" -d "{\"action_keys\":[\"$A\"]}"
expect_eq "$BODY" '{"queued":1,"pending":1}'
# Expiry has whole-second resolution, so a lease of N seconds lasts between
# N-1 and N seconds: eight seconds leave room for a loaded machine to look first.
http POST /api/v1/queue/lease "${P[@]}" -d '{"lease_seconds":8}'
first_token="$(echo "$BODY" | jq -r .lease_token)"
[[ "$first_token" =~ ^[0-9a-f]{32}$ ]] || fail "lease token $first_token"
# Listing the queue is a worker's business, as leasing from it is.
http GET /api/v1/queue "${R[@]}"
expect_eq "$STATUS $(error_of)" "403 forbidden publish scope required"
http GET /api/v1/queue "${P[@]}"
expect_eq "$BODY" "{\"pending\":[],\"leased\":[\"$A\"]}"
sleep 9
http GET /api/v1/queue "${P[@]}"
expect_eq "$BODY" "{\"pending\":[\"$A\"],\"leased\":[]}"
http POST /api/v1/actions/lease "${R[@]}" -d "{\"action_key\":\"$A\"}"
expect_eq "$STATUS $(error_of)" "403 forbidden publish scope required"
http POST /api/v1/actions/lease "${P[@]}" -d "{\"action_key\":\"$A\",\"worker_id\":\"$worker\"}"
expect_eq "$STATUS" 200
token="$(echo "$BODY" | jq -r .lease_token)"
http POST /api/v1/actions/lease "${P[@]}" -d "{\"action_key\":\"$A\"}"
expect_eq "$STATUS $(echo "$BODY" | jq -r .error.code)" "409 already_leased"
http POST "/api/v1/actions/$A/result" "${P[@]}" -d "{\"lease_token\":\"$first_token\",\"record\":{}}"
expect_eq "$STATUS $(error_of)" "403 invalid_lease_token lease token does not match"
http POST "/api/v1/actions/$A/result" "${P[@]}" \
    -d "{\"lease_token\":\"$token\",\"record\":{\"action_key\":\"$A\",\"outputs\":{\"out\":{\"sha256\":\"$A2\"}}}}"
expect_eq "$STATUS $(error_of)" '400 missing_blobs output blobs missing for: ["out"]'
http POST "/api/v1/actions/$A/result" "${P[@]}" \
    -d "{\"lease_token\":\"$token\",\"record\":{ \"outputs\":{\"o\":{\"sha256\":\"$key\"}}, \"action_key\":\"$A\"}}"
expect_eq "$BODY" '{"stored":true}'
http GET "/api/v1/cas/actions/$A" "${R[@]}"
expect_eq "$BODY" "{\"action_key\":\"$A\",\"outputs\":{\"o\":{\"sha256\":\"$key\"}}}"
http GET /api/v1/queue "${P[@]}"
expect_eq "$BODY" '{"pending":[],"leased":[]}'
stop_registry
