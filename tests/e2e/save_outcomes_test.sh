# Saves whose new document is renamed into place but whose directory flush fails, against the real
# binary (strace fails every fsync of the data directory itself, and nothing else): each change is
# answered 500 "metadata_commit_unknown" with what it did (a new token's secret included), stays in
# force, is recorded with the outcome "in_force_unconfirmed", and after kill -9 a restart serves the
# same. Outside CI it is skipped where strace cannot trace; under CI (CI set) that fails it, since a
# case that silently did not run would pass while checking nothing.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

if ! strace -qq -o /dev/null true 2>/dev/null; then
    [ -z "${CI:-}" ] || fail "strace cannot trace here, and under CI this case must run"
    echo "skipped: strace cannot trace here"
    exit 0
fi

start_with_publisher
mkdir -p "$work/demo"
echo "hello" >"$work/demo/README"
tar -C "$work" -cf "$work/demo.tar" demo
pub=(-H "Authorization: Bearer $PUB")
http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}"
expect_eq "$STATUS" 201 "publish"
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}"
expect_eq "$STATUS" 200 "yank"
victim="$(token_of alice '["read"]')"
stop_registry

# The same directory, served under strace.
cat >"$work/traced" <<SH
#!/bin/sh
exec strace -f -qq -o /dev/null -P "$dir" -e trace=fsync -e inject=fsync:error=EIO "$BIN" "\$@"
SH
chmod +x "$work/traced"
BIN="$work/traced" start_registry "$dir"
session_of admin admin-secret
admin=(-b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF")
victim_id="$(curl -s "${pub[@]}" "$BASE/api/v1/tokens" | jq -r '.tokens[] | select(.scopes == ["read"]) | .token_id')"

# expect_unknown WHAT MEMBER: the last answer is the unknown outcome, carrying MEMBER of the success.
expect_unknown() {
    expect_eq "$STATUS" 500 "$1"
    expect_eq "$(echo "$BODY" | jq -r .error.code)" metadata_commit_unknown "$1"
    echo "$BODY" | jq -e --arg m "$2" 'has($m)' >/dev/null || fail "$1: no \"$2\" in $BODY"
}
http POST /api/v1/tokens "${pub[@]}" -d '{"label":"kept","scopes":["read"]}'
expect_unknown "token creation" token
kept="$(echo "$BODY" | jq -r .token)"
http DELETE "/api/v1/tokens/$victim_id" "${pub[@]}"
expect_unknown "revocation" revoked
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}" -d '{"yanked":false}'
expect_unknown "unyank" yanked
http PUT /api/v1/packages/demo/1.0.0/binaries/linux-x86_64 --data-binary @"$work/demo/README" "${pub[@]}"
expect_unknown "variant publish" sha256
http POST /api/v1/users "${admin[@]}" -d '{"username":"bob","password":"password2","role":"publisher"}'
expect_unknown "user creation" username

# expect_in_force WHEN: every change above is what the registry serves.
expect_in_force() {
    http GET /api/v1/auth/me -H "Authorization: Bearer $kept"
    expect_eq "$STATUS" 200 "the new token $1"
    http GET /api/v1/auth/me -H "Authorization: Bearer $victim"
    expect_eq "$(echo "$BODY" | jq -r .error.message)" "token has been revoked" "the revoked token $1"
    http GET /api/v1/packages/demo/1.0.0
    expect_eq "$(echo "$BODY" | jq .yanked)" false "the unyank $1"
    http GET /api/v1/packages/demo/1.0.0/binaries/linux-x86_64
    expect_eq "$STATUS" 200 "the variant $1"
    session_of bob password2
}
expect_in_force "while serving"
session_of admin admin-secret
http GET "/api/v1/audit?outcome=in_force_unconfirmed" -b "qel_session=$COOKIE"
expect_eq "$(echo "$BODY" | jq -r '[.audits[].action] | join(" ")')" \
    "token.create token.revoke package.unyank binary.publish user.upsert" "what the audit log records"

# kill -9 of the registry itself (strace exits with it); a restart without faults serves the same.
registry_pid="$(pgrep -P "$PID")"
[ -n "$registry_pid" ] || fail "no registry under strace"
kill -KILL "$registry_pid"
wait "$PID" 2>/dev/null || true
start_registry "$dir"
expect_in_force "after kill -9 and a restart"
expect_eq "$(grep -c '"outcome":"in_force_unconfirmed"' "$dir/audit.jsonl")" 5 "lines of the audit trail"
stop_registry
echo "save outcomes: ok"
