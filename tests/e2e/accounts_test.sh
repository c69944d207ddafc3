# The request frame and the account routes over curl: OPTIONS, the web split, login, tokens,
# sessions with CSRF, users, the group checks, logout and restarts, and failing saves.
source "$(dirname "$0")/lib.sh"

# login USER PASSWORD: sets COOKIE (the session id) and CSRF.
login() {
    local headers
    headers="$(mktemp)"
    local body
    body="$(curl -s -D "$headers" -X POST "$BASE/api/v1/auth/login" -d "{\"username\":\"$1\",\"password\":\"$2\"}")"
    COOKIE="$(sed -n 's/^Set-Cookie: qel_session=\([0-9a-f]*\); HttpOnly; SameSite=Strict; Path=\/\r$/\1/p' "$headers")"
    rm -f "$headers"
    CSRF="$(echo "$body" | jq -r .csrf_token)"
    [ ${#COOKIE} -eq 48 ] || fail "no session cookie for $1: $body"
}

dir="$(new_dir)"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
start_registry "$dir"

# 1. OPTIONS and the web split.
headers="$(curl -s -i -X OPTIONS "$BASE/api/v1/packages/demo/1.0.0/binaries/x86/download")"
echo "$headers" | head -n 1 | grep -q '^HTTP/1.1 204 No Content' || fail "OPTIONS status: $headers"
echo "$headers" | grep -q '^Allow: GET, HEAD, OPTIONS' || fail "OPTIONS allow: $headers"
echo "$headers" | grep -q '^Content-Length: 0' || fail "OPTIONS body: $headers"
curl -s -i -X OPTIONS "$BASE/api/v1/packages/demo/owners" | grep -q '^Allow: GET, HEAD, PUT, POST, DELETE, OPTIONS' ||
    fail "owners allow"
http OPTIONS /api/v1/tokens
expect_error 404 not_found "unknown API endpoint"
http POST /index.html
expect_error 405 method_not_allowed "GET only for static assets"
http OPTIONS /index.html
expect_error 405 method_not_allowed "GET only for static assets"

# 2. Login.
http POST /api/v1/auth/login -d '{"username":"admin","password":"wrong-one"}'
expect_error 401 unauthorized "invalid credentials"
http POST /api/v1/auth/login -d '{"username":"nobody","password":"admin-secret"}'
expect_error 401 unauthorized "invalid credentials"
http POST /api/v1/auth/login -d '[]'
expect_error 400 invalid_json "login body must be JSON object"
login admin admin-secret
ADMIN_COOKIE="$COOKIE"
ADMIN_CSRF="$CSRF"
[[ "$ADMIN_CSRF" =~ ^[0-9a-f]{48}$ ]] || fail "csrf token '$ADMIN_CSRF'"
http GET /api/v1/auth/me -b "qel_session=$ADMIN_COOKIE"
expect_eq "$BODY" "{\"username\":\"admin\",\"role\":\"admin\",\"csrf_token\":\"$ADMIN_CSRF\"}"

# 3. Minting a token by session needs the CSRF token and an Origin naming the registry's own host and port.
admin_session=(-b "qel_session=$ADMIN_COOKIE")
http POST /api/v1/tokens "${admin_session[@]}" -d '{}'
expect_error 403 csrf_failed "missing or invalid CSRF token"
for origin in "https://evil.example" "http://localhost:$PORT" "http://127.0.0.1:$((PORT + 1))" "null" \
    "http://127.0.0.1.evil:$PORT"; do
    http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" -H "Origin: $origin" -d '{}'
    expect_error 403 csrf_failed "change from another origin refused"
done
# Behind a TLS-terminating proxy that passes Host, the page's Origin is https:// and that host.
http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" -H "Host: registry.example.org" \
    -H "Origin: https://registry.example.org" -d '{"label":"proxied"}'
expect_eq "$STATUS" 201 "a session change through a TLS proxy"
http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" -H "Host: registry.example.org" \
    -H "Origin: https://registry.example.org:8443" -d '{}'
expect_error 403 csrf_failed "change from another origin refused"
http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" -H "Origin: http://127.0.0.1:$PORT" \
    -d '{"label":"ci"}'
expect_eq "$STATUS" 201
T="$(echo "$BODY" | jq -r .token)"
T_ID="$(echo "$BODY" | jq -r .token_id)"
[[ "$T_ID" =~ ^tok_[0-9a-f]{16}$ ]] || fail "token id '$T_ID'"
[[ "$T" =~ ^.{8}[0-9a-f]{48}$ ]] || fail "token '$T'"
grep -q "$T" "$dir/metadata.v1.json" && fail "the token text reached the metadata document"
# A label past its bound is refused, not cut; a body past the route's bound is refused from its head,
# naming that bound.
http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" \
    -d "{\"label\":\"$(head -c 257 /dev/zero | tr '\0' l)\"}"
expect_error 400 invalid_label "label must be at most 256 bytes"
E2E_DIRS+=("$dir.large.json")
head -c 1048577 /dev/zero | tr '\0' ' ' >"$dir.large.json"
http POST /api/v1/tokens "${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF" --data-binary "@$dir.large.json"
expect_error 413 payload_too_large "request body exceeds configured limit of 1048576 bytes"

# 4. Bearer tokens and refused credentials.
http GET /api/v1/auth/me -H "Authorization: Bearer $T"
expect_eq "$BODY" '{"username":"admin","role":"admin","csrf_token":""}'
http GET /api/v1/auth/me -H 'Authorization: Basic eA=='
expect_error 401 unauthorized "unsupported authorization scheme"
http GET /api/v1/auth/me -H 'Authorization: Bearer nope'
expect_error 401 unauthorized "invalid bearer token"
stale=(-b "qel_session=000000000000000000000000000000000000000000000000")
http GET /api/v1/auth/me "${stale[@]}"
expect_error 401 unauthorized "session expired or invalid"
http GET /api/v1/packages "${stale[@]}"
expect_error 401 unauthorized "session expired or invalid"

# 6. Users (before 5, so that bob exists for the group checks).
admin_changes=("${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF")
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"bob","password":"secret1"}'
expect_eq "$STATUS" 201
expect_eq "$BODY" '{"username":"bob","role":"reader","active":true}'
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"carol","password":"12345"}'
expect_error 400 invalid_user "username required and password >= 6 chars"
# Only names that a path carries as one segment, so that every user can be named as an owner.
for name in 'jo ann' 'jo/ann' 'jo%20ann' '..' ''; do
    http POST /api/v1/users "${admin_changes[@]}" -d "{\"username\":\"$name\",\"password\":\"secret1\"}"
    expect_error 400 invalid_user \
        "username must be 1 to 256 bytes of letters A-Z and a-z, digits 0-9, '.', '_' and '-', and not '.' or '..'"
done
login bob secret1
BOB_COOKIE="$COOKIE"
BOB_CSRF="$CSRF"
bob_changes=(-b "qel_session=$BOB_COOKIE" -H "x-csrf-token: $BOB_CSRF")
http POST /api/v1/tokens "${bob_changes[@]}" -d '{"scopes":["publish"]}'
expect_error 403 privilege_escalation "reader cannot mint publish token"
http POST /api/v1/tokens "${bob_changes[@]}" -d '{"label":"bob-ci"}'
expect_eq "$STATUS" 201
BOB_T_ID="$(echo "$BODY" | jq -r .token_id)"
BOB_T="$(echo "$BODY" | jq -r .token)"
http GET /api/v1/users -b "qel_session=$BOB_COOKIE"
expect_error 403 forbidden "admin role required"
# A page whose session another tab replaced sends its old CSRF token beside bob's cookie: its reads
# are refused, before anything the path would refuse, and its changes as ever; a read without a
# token is bob's.
for path in /api/v1/auth/me /api/v1/users /api/v1/nothing; do
    http GET "$path" -b "qel_session=$BOB_COOKIE" -H "x-csrf-token: $ADMIN_CSRF"
    expect_error 401 unauthorized "CSRF token is not this session's"
done
http POST /api/v1/auth/logout -b "qel_session=$BOB_COOKIE" -H "x-csrf-token: $ADMIN_CSRF"
expect_error 403 csrf_failed "missing or invalid CSRF token"
http GET /api/v1/auth/me -b "qel_session=$BOB_COOKIE"
expect_eq "$(echo "$BODY" | jq -r .username)" bob
http GET '/api/v1/users?limit=' "${admin_session[@]}"
expect_error 400 invalid_limit "limit must be an integer in [0, 500]"
http GET '/api/v1/users?limit=1&offset=1' "${admin_session[@]}"
expect_eq "$BODY" '{"users":[{"username":"bob","role":"reader","active":true}],"total":2,"limit":1,"offset":1}'
# The only active administrator is neither lowered nor switched off, so the users stay administered.
for change in '"role":"reader"' '"role":"admin","active":false' '"role":"publisher","active":true'; do
    http POST /api/v1/users "${admin_changes[@]}" -d "{\"username\":\"admin\",\"password\":\"admin-secret\",$change}"
    expect_error 409 last_admin \
        "cannot lower or switch off the last active administrator: the registry must keep at least one"
done
http GET /api/v1/users "${admin_session[@]}"
expect_eq "$(echo "$BODY" | jq -c '.users[0]')" '{"username":"admin","role":"admin","active":true}'
# With a second one, the first may go, and come back by the second.
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"ada","password":"secret1","role":"admin"}'
expect_eq "$STATUS" 201
login ada secret1
ada_changes=(-b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF")
http POST /api/v1/users "${ada_changes[@]}" -d '{"username":"admin","password":"admin-secret","role":"reader"}'
expect_eq "$STATUS" 201
http POST /api/v1/users "${ada_changes[@]}" -d '{"username":"ada","password":"secret1","active":false}'
expect_error 409 last_admin "cannot lower or switch off the last active administrator: the registry must keep at least one"
http POST /api/v1/users "${ada_changes[@]}" -d '{"username":"admin","password":"admin-secret","role":"admin"}'
expect_eq "$STATUS" 201
login admin admin-secret
ADMIN_COOKIE="$COOKIE"
ADMIN_CSRF="$CSRF"
admin_session=(-b "qel_session=$ADMIN_COOKIE")
admin_changes=("${admin_session[@]}" -H "x-csrf-token: $ADMIN_CSRF")
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"ada","password":"secret1","active":false}'
expect_eq "$STATUS" 201

# 7. Group checks: anonymous, bob and the admin, all by session.
# check METHOD PATH ANON_STATUS BOB_STATUS ADMIN_STATUS [ANON_MESSAGE]
check() {
    local body
    http "$1" "$2" --path-as-is
    expect_eq "$STATUS" "$3" "anonymous $1 $2"
    [ -z "${6:-}" ] || expect_eq "$(echo "$BODY" | jq -r .error.message)" "$6" "anonymous $1 $2"
    http "$1" "$2" --path-as-is -b "qel_session=$BOB_COOKIE"
    expect_eq "$STATUS" "$4" "bob $1 $2"
    http "$1" "$2" --path-as-is "${admin_session[@]}"
    expect_eq "$STATUS" "$5" "admin $1 $2"
}
check DELETE /api/v1/workers 401 404 404 "authentication required"
check PUT /api/v1/audit 401 403 404 "authentication required"
check GET /api/v1/cas/blobs/ABC 400 400 400 "CAS key must be a SHA-256 hex digest"
check GET '/api/v1/packages/bad!name' 400 400 400 "invalid package name"
check GET /api/v1//tokens/ 401 200 200 "authentication required"
check GET /api/v1/packages/ 404 404 404 "unknown API endpoint"
http PUT /api/v1/audit "${admin_session[@]}"
expect_eq "$(echo "$BODY" | jq -r .error.message)" "unknown API endpoint"
http PUT /api/v1/audit -b "qel_session=$BOB_COOKIE"
expect_eq "$(echo "$BODY" | jq -r .error.message)" "admin role required"
http GET /api/v1//tokens/ --path-as-is -b "qel_session=$BOB_COOKIE"
expect_eq "$(echo "$BODY" | jq -r '[.tokens[].username] | unique | join(",")')" bob
http GET /api/v1//tokens/ --path-as-is "${admin_session[@]}"
expect_eq "$(echo "$BODY" | jq -r '[.tokens[].username] | unique | join(",")')" admin,bob

# 5. Revocation.
http DELETE /api/v1/tokens/$T_ID -b "qel_session=$BOB_COOKIE" -H "x-csrf-token: $BOB_CSRF"
expect_error 403 forbidden "cannot revoke another user's token"
http DELETE /api/v1/tokens/$T_ID "${admin_changes[@]}"
expect_eq "$BODY" '{"revoked":true}'
http GET /api/v1/auth/me -H "Authorization: Bearer $T"
expect_error 401 unauthorized "token has been revoked"
http GET /api/v1/health -H "Authorization: Bearer $T"
expect_eq "$STATUS" 200
http DELETE /api/v1/tokens/tok_0000000000000000 "${admin_changes[@]}"
expect_error 404 not_found "token not found"

# 9. The mends: a token confines its caller to its own scopes.
http POST /api/v1/tokens "${admin_changes[@]}" -d '{"scopes":["read"]}'
READ_T="$(echo "$BODY" | jq -r .token)"
http GET /api/v1/users -H "Authorization: Bearer $READ_T"
expect_error 403 forbidden "admin role required"
http POST /api/v1/tokens -H "Authorization: Bearer $READ_T" -d '{"scopes":["publish"]}'
expect_error 403 privilege_escalation "cannot mint scopes the presenting token does not hold"
# Re-creating bob ends his sessions.
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"bob","password":"secret2"}'
expect_eq "$STATUS" 201
http GET /api/v1/auth/me -b "qel_session=$BOB_COOKIE"
expect_error 401 unauthorized "session expired or invalid"

# An account keeps its newest 64 sessions: the 65th login ends the first, and no other.
bob_sessions=()
for _ in $(seq 64); do
    login bob secret2
    bob_sessions+=("$COOKIE")
done
http GET /api/v1/auth/me -b "qel_session=${bob_sessions[0]}"
expect_eq "$STATUS" 200 "bob's first of 64 sessions"
login bob secret2
http GET /api/v1/auth/me -b "qel_session=${bob_sessions[0]}"
expect_error 401 unauthorized "session expired or invalid"
for kept in "${bob_sessions[1]}" "$COOKIE" "$ADMIN_COOKIE"; do
    http GET /api/v1/auth/me -b "qel_session=$kept"
    expect_eq "$STATUS" 200 "a session kept"
done

# 8. Logout, then a restart: tokens survive, sessions do not.
E2E_DIRS+=("$dir.logout")
BODY="$(curl -s -D "$dir.logout" -X POST "$BASE/api/v1/auth/logout" "${admin_changes[@]}")"
expect_eq "$BODY" '{"logged_out":true}'
grep -q '^Set-Cookie: qel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0' "$dir.logout" || fail "logout cookie"
http GET /api/v1/auth/me "${admin_session[@]}"
expect_error 401 unauthorized "session expired or invalid"
login admin admin-secret
ADMIN_COOKIE="$COOKIE"
ADMIN_CSRF="$CSRF"
stop_registry
start_registry "$dir"
http GET /api/v1/auth/me -H "Authorization: Bearer $READ_T"
expect_eq "$(echo "$BODY" | jq -r .username)" admin
http GET /api/v1/auth/me -b "qel_session=$ADMIN_COOKIE"
expect_error 401 unauthorized "session expired or invalid"

# 9. With saves failing, a revocation answers 500 and stays in force.
rm -f "$dir/registry.lock"
mkdir "$dir/registry.lock"
http DELETE "/api/v1/tokens/$BOB_T_ID" -H "Authorization: Bearer $READ_T"
expect_eq "$STATUS" 403 "a read token cannot revoke another user's token"
login admin admin-secret
http DELETE "/api/v1/tokens/$BOB_T_ID" -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF"
expect_eq "$STATUS" 500
expect_eq "$(echo "$BODY" | jq -r .error.code)" metadata_commit_failed
http GET /api/v1/auth/me -H "Authorization: Bearer $BOB_T"
expect_error 401 unauthorized "token has been revoked"
rmdir "$dir/registry.lock"
stop_registry
