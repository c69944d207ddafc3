# Callers that guess, misspell or attack: the login throttle, the Bearer scheme in any case, unknown
# roles and scopes, nested compression, foreign origins, worker registration and the document's mode.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
work="$(new_dir)"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
start_registry "$dir"
source "$(dirname "$0")/publish_lib.sh"

expect_eq "$(stat -c %a "$dir/metadata.v1.json")" 600 "metadata document mode"

# Everything that needs a login comes first: the throttle below refuses this address afterwards.
add_user alice publisher
add_user rita reader
session_of admin admin-secret
ADMIN_T="$(curl -s -X POST -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" "$BASE/api/v1/tokens" \
    -d '{"scopes":["read","publish","admin"]}' | jq -r .token)"
ALICE_T="$(token_of alice '["read","publish"]')"
READ_T="$(token_of rita '["read"]')"

# 1. The Authorization scheme is matched in any letter case.
for scheme in bearer BEARER Bearer; do
    http GET /api/v1/auth/me -H "Authorization: $scheme $ALICE_T"
    expect_eq "$STATUS $(echo "$BODY" | jq -r .username)" "200 alice" "scheme $scheme"
done

# 2. Unknown roles and scopes are refused, naming the value and the allowed ones; nothing is stored.
admin_changes=(-H "Authorization: Bearer $ADMIN_T")
http POST /api/v1/users "${admin_changes[@]}" -d '{"username":"eve","password":"secret1","role":"superuser"}'
expect_error 400 invalid_role "unknown role 'superuser'; allowed roles: reader, publisher, admin"
http GET /api/v1/users "${admin_changes[@]}"
expect_eq "$(echo "$BODY" | jq -r '[.users[].username] | join(",")')" admin,alice,rita
http POST /api/v1/tokens -H "Authorization: Bearer $ALICE_T" -d '{"scopes":["read","pubish"]}'
expect_error 400 invalid_scope "unknown scope 'pubish'; allowed scopes: read, publish, admin"
http GET /api/v1/tokens -H "Authorization: Bearer $ALICE_T"
expect_eq "$(echo "$BODY" | jq '.tokens | length')" 1

# 3. A read-only token cannot register a worker; a publisher's can.
http POST /api/v1/workers -H "Authorization: Bearer $READ_T" -d '{"platform":"linux"}'
expect_error 403 forbidden "publish scope required"
http POST /api/v1/workers -H "Authorization: Bearer $ALICE_T" -d '{"platform":"linux"}'
expect_eq "$STATUS" 201

# 4. A session's changing request from a foreign page is refused; from the registry's own page it passes.
session_of alice password1
for origin in "https://evil.example" "http://127.0.0.1:$((PORT + 1))"; do
    http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -H "Origin: $origin" -d '{}'
    expect_error 403 csrf_failed "change from another origin refused"
done
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -H "Origin: http://127.0.0.1:$PORT" -d '{}'
expect_eq "$STATUS" 201

# 5. A gzip of a gzip of a tar is refused at once, and another client is served meanwhile.
mkdir -p "$work/src/nested"
echo "inner" >"$work/src/nested/file.txt"
tar -C "$work/src" -cf - nested | gzip -c | gzip -c >"$work/nested.tar.gz.gz"
curl -s -o "$work/nested.out" -w '%{http_code}' -X PUT -H "Authorization: Bearer $ALICE_T" \
    --data-binary "@$work/nested.tar.gz.gz" "$BASE/api/v1/packages/nested/1.0.0" >"$work/nested.status" &
publisher=$!
http GET /api/v1/health
expect_eq "$STATUS" 200 "health while the nested upload is checked"
wait "$publisher"
expect_eq "$(cat "$work/nested.status")" 422
expect_eq "$(jq -r .error.code "$work/nested.out")" invalid_archive
http GET /api/v1/packages/nested
expect_eq "$STATUS" 404
staging_is_empty "$dir"

# 6. Five failed logins, then the sixth is refused without a password check or an audit entry, and
#    the audit log still holds what happened before.
http GET '/api/v1/audit?limit=2000' "${admin_changes[@]}"
before="$(echo "$BODY" | jq .total)"
for attempt in 1 2 3 4 5; do
    http POST /api/v1/auth/login -d '{"username":"alice","password":"guess'"$attempt"'"}'
    expect_error 401 unauthorized "invalid credentials"
done
E2E_DIRS+=("$work.headers")
for password in guess6 password1; do
    STATUS="$(curl -s -D "$work.headers" -o "$work.body" -w '%{http_code}' -X POST "$BASE/api/v1/auth/login" \
        -d "{\"username\":\"alice\",\"password\":\"$password\"}")"
    expect_eq "$STATUS $(jq -r .error.code "$work.body")" "429 too_many_attempts" "login with $password"
    wait_seconds="$(header Retry-After "$work.headers")"
    [[ "$wait_seconds" =~ ^[0-9]+$ ]] && [ "$wait_seconds" -le 900 ] && [ "$wait_seconds" -gt 0 ] ||
        fail "Retry-After '$wait_seconds'"
done
http GET '/api/v1/audit?limit=2000' "${admin_changes[@]}"
expect_eq "$(echo "$BODY" | jq .total)" "$((before + 6))" "five denied logins and one throttle entry"
expect_eq "$(echo "$BODY" | jq -r '[.audits[] | select(.action == "user.upsert")] | length')" 2 "earlier entries kept"
expect_eq "$(echo "$BODY" | jq -r '.audits[-1].action + " " + .audits[-1].outcome')" "auth.throttle throttled"
# Only that name is refused from this address: another one still logs in.
http POST /api/v1/auth/login -d '{"username":"admin","password":"admin-secret"}'
expect_eq "$STATUS" 200 "another name from the refused pair's address"
stop_registry
