# The login throttle counts per peer address and per (address, name): guesses from some addresses
# never lock a user out of another, a success clears its own count, a header cannot pose as another
# address, and a login from a foreign page is refused before it counts. Peer addresses other than
# 127.0.0.1 come from binding curl's socket to more loopback addresses.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$dir"

# login_from ADDRESS PASSWORD [curl args...]: a login for admin from that peer address; sets STATUS and BODY.
login_from() {
    local address="$1" password="$2"
    shift 2
    http POST /api/v1/auth/login --interface "$address" "$@" -d "{\"username\":\"admin\",\"password\":\"$password\"}"
}

# expect_throttled: the last answer is the throttle's 429, whose message says how long to wait.
expect_throttled() {
    expect_eq "$STATUS" 429 "status of a throttled login: $BODY"
    local pattern='^\{"error":\{"code":"too_many_attempts","message":"too many failed logins; try again in ([0-9]+) seconds"\}\}$'
    [[ "$BODY" =~ $pattern ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[1]}" -le 900 ] ||
        fail "throttle answer: $BODY"
}

# 1. Five wrong passwords from each of two addresses refuse those addresses, the right password included.
for address in 127.0.0.2 127.0.0.3; do
    for attempt in 1 2 3 4 5; do
        login_from "$address" wrong
        expect_error 401 unauthorized "invalid credentials"
    done
    login_from "$address" admin-secret
    expect_throttled
done
headers="$(curl -s -D - -o "$dir.body" --interface 127.0.0.2 -X POST "$BASE/api/v1/auth/login" \
    -d '{"username":"admin","password":"admin-secret"}')"
wait_seconds="$(sed -n 's/^Retry-After: \([0-9]*\)\r$/\1/p' <<<"$headers")"
[ -n "$wait_seconds" ] && [ "$wait_seconds" -gt 800 ] && [ "$wait_seconds" -le 900 ] ||
    fail "Retry-After of a refused pair: $headers"
# The message says the same wait as the header.
expect_eq "$(jq -r .error.message "$dir.body")" "too many failed logins; try again in $wait_seconds seconds"
# A header naming another client changes nothing: the address is the socket's.
login_from 127.0.0.2 admin-secret -H "X-Forwarded-For: 127.0.0.9" -H "X-Real-IP: 127.0.0.9"
expect_eq "$STATUS" 429 "a refused address behind a forwarding header"

# 2. The administrator logs in from an address that has not failed.
login_from 127.0.0.1 admin-secret
expect_eq "$STATUS" 200 "login from an address that has not failed: $BODY"
cookie_jar="$(mktemp)"
E2E_DIRS+=("$cookie_jar")
curl -s -o /dev/null -c "$cookie_jar" -X POST "$BASE/api/v1/auth/login" -d '{"username":"admin","password":"admin-secret"}'
http GET '/api/v1/audit?action=auth.throttle' -b "$cookie_jar"
expect_eq "$(echo "$BODY" | jq -r '[.audits[].detail] | sort | join("|")')" \
    "5 failed logins within 900 s: this name refused from address 127.0.0.2 for the rest of the window|5 failed logins within 900 s: this name refused from address 127.0.0.3 for the rest of the window"

# 3. A success clears its own count: four slips, a success, four more slips and a success again.
for round in 1 2; do
    for attempt in 1 2 3 4; do
        login_from 127.0.0.4 wrong
        expect_eq "$STATUS" 401 "slip $attempt of round $round"
    done
    login_from 127.0.0.4 admin-secret
    expect_eq "$STATUS" 200 "success of round $round"
done

# 4. A page elsewhere posts without a preflight (text/plain), and its browser names it in Origin: refused
# before it counts, so even a sixth refusal leaves the address able to log in.
for attempt in 1 2 3 4 5 6; do
    login_from 127.0.0.5 wrong -H "Origin: https://evil.example" -H "Content-Type: text/plain"
    expect_error 403 csrf_failed "login from another origin refused"
done
login_from 127.0.0.5 admin-secret -H "Origin: https://evil.example" -H "Content-Type: text/plain"
expect_error 403 csrf_failed "login from another origin refused"
login_from 127.0.0.5 admin-secret -H "Origin: http://127.0.0.1:$PORT"
expect_eq "$STATUS" 200 "login from the registry's own page"
# Clients that send no Origin stay accepted, whatever their content type.
login_from 127.0.0.5 admin-secret -H "Content-Type: text/plain"
expect_eq "$STATUS" 200 "login without an Origin"
stop_registry

# 5. Behind a trusted proxy that connects from an address of its own (127.0.0.2, as the README sets
# it up) the throttle counts the client that the proxy names in X-Forwarded-For: thirty failures of
# one client refuse that client only.
proxied="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$proxied" --trusted-proxy 127.0.0.2
# login_as NAME PASSWORD [curl args...]: a login from the proxy's 127.0.0.2 unless the arguments say
# otherwise.
login_as() {
    local name="$1" password="$2"
    shift 2
    http POST /api/v1/auth/login --interface 127.0.0.2 "$@" -d "{\"username\":\"$name\",\"password\":\"$password\"}"
}
for attempt in $(seq 30); do
    login_as "user$attempt" wrong -H "X-Forwarded-For: 198.51.100.1, 192.0.2.7"
    if [ "$attempt" -le 20 ]; then
        expect_error 401 unauthorized "invalid credentials"
    else
        expect_throttled
    fi
done
login_as admin admin-secret -H "X-Forwarded-For: 192.0.2.7"
expect_eq "$STATUS" 429 "the failing client itself"
login_as admin admin-secret -H "X-Forwarded-For: 192.0.2.7, 192.0.2.8"
expect_eq "$STATUS" 200 "another client through the proxy: $BODY"
login_as admin admin-secret
expect_eq "$STATUS" 200 "the proxy's own login, without the header: $BODY"

# From a peer that is not trusted (127.0.0.1, where every local program connects from) the header
# changes nothing: that address is refused.
for attempt in $(seq 20); do
    login_as "user$attempt" wrong --interface 127.0.0.1 -H "X-Forwarded-For: 192.0.2.$attempt"
    expect_eq "$STATUS" 401 "untrusted failure $attempt"
done
login_as admin admin-secret --interface 127.0.0.1 -H "X-Forwarded-For: 192.0.2.99"
expect_throttled
stop_registry
