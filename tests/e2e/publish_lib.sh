# Helpers shared by the publishing cases: users with tokens, response headers and the staging check.
# Source after lib.sh; except for start_with_publisher, they need a registry started (BASE set) with
# the administrator's password "admin-secret".

# start_with_publisher: starts a registry on a new data directory `dir`, with a scratch directory
# `work` beside it and PUB, a read and publish token of the publisher "alice".
start_with_publisher() {
    dir="$(new_dir)"
    work="$(new_dir)"
    export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
    start_registry "$dir"
    add_user alice publisher
    PUB="$(token_of alice '["read","publish"]')"
    [ "$PUB" != null ] || fail "no token"
}

# publish_demo BYTES: publishes demo 1.0.0, a tar of one file of BYTES random bytes, as the publisher
# (after start_with_publisher); the archive stays in $work/demo.tar to compare downloads with.
publish_demo() {
    mkdir -p "$work/demo"
    head -c "$1" /dev/urandom >"$work/demo/blob"
    tar -C "$work" -cf "$work/demo.tar" demo
    local digest
    digest="$(sha256sum "$work/demo.tar" | cut -d' ' -f1)"
    http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" -H "Authorization: Bearer $PUB" \
        -H "x-content-sha256: $digest"
    expect_eq "$STATUS" 201 "publish: $BODY"
}

# session_of USER PASSWORD: sets COOKIE and CSRF for a new session of USER; a login that sets none
# fails the case with what it was answered.
session_of() {
    local headers
    headers="$(mktemp)"
    http POST /api/v1/auth/login -D "$headers" -d "{\"username\":\"$1\",\"password\":\"$2\"}"
    COOKIE="$(sed -n 's/^Set-Cookie: qel_session=\([0-9a-f]*\);.*/\1/Ip' "$headers")"
    rm -f "$headers"
    [ -n "$COOKIE" ] || fail "no session for $1: login answered ${STATUS:-nothing} ${BODY:-}"
    CSRF="$(curl -s -b "qel_session=$COOKIE" "$BASE/api/v1/auth/me" | jq -r .csrf_token)"
}

# add_user NAME ROLE: created by the administrator with the password "password1".
add_user() {
    session_of admin admin-secret
    http POST /api/v1/users -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" \
        -d "{\"username\":\"$1\",\"password\":\"password1\",\"role\":\"$2\"}"
    [ "$STATUS" = 200 ] || [ "$STATUS" = 201 ] || fail "user $1: $STATUS $BODY"
}

# token_of USER SCOPES_JSON: prints a new token of USER (password "password1") with those scopes.
token_of() {
    session_of "$1" password1
    curl -s -X POST -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" "$BASE/api/v1/tokens" \
        -d "{\"scopes\":$2}" | jq -r .token
}

# header NAME FILE: the value of one response header in a dump of curl -D.
header() {
    sed -n "s/^$1: \(.*\)\r$/\1/Ip" "$2" | head -n 1
}

# staging_is_empty DATA_DIR: no upload left a staging directory or a body file behind.
staging_is_empty() {
    local left
    left="$(ls -A "$1/tmp" 2>/dev/null | grep -vx bodies)"
    [ -z "$left" ] || fail "staging left behind: $left"
    [ -z "$(ls -A "$1/tmp/bodies" 2>/dev/null)" ] || fail "body files left behind: $(ls -A "$1/tmp/bodies")"
}
