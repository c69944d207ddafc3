# The audit trail against the real binary: a flood of worker registrations killed with kill -9 keeps
# a line in "audit.jsonl" for every registration that was answered, and the entries that the flood
# pushed out of the window (the login, the token); every line but at most one torn last one parses,
# and after a restart the next entry starts on a line of its own. With every flush of the data directory
# failing (strace fails each fsync of the directory itself), failed logins and cache writes still
# reach the trail, and a warning names "audit.jsonl" when it is the file's directory entry that cannot
# be flushed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret

data="$(new_dir)"
work="$(new_dir)"
trail="$data/audit.jsonl"
start_registry "$data"
session_of admin admin-secret
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d '{"label":"flood","scopes":["publish"]}'
expect_eq "$STATUS" 201 "token"
token="$(echo "$BODY" | jq -r .token)"

# Up to 3000 registrations on one connection; each answered one prints its body, one line each.
curl -s --max-time 120 -X POST -H "authorization: Bearer $token" -d '{"platform":"flood"}' \
    "$BASE/api/v1/workers?[1-3000]" >"$work/answers" 2>/dev/null &
curl_pid=$!
# Kill once the window has certainly overflowed, or when the flood ends first.
for _ in $(seq 1 1200); do
    [ "$(wc -l <"$work/answers")" -ge 2100 ] && break
    kill -0 "$curl_pid" 2>/dev/null || break
    sleep 0.05
done
kill -KILL "$PID"
wait "$PID" 2>/dev/null || true
wait "$curl_pid" 2>/dev/null || true

answered="$(grep -o '"worker_id":"[^"]*"' "$work/answers" | cut -d'"' -f4 | sort -u)"
[ "$(echo "$answered" | wc -l)" -ge 2100 ] || fail "only $(echo "$answered" | wc -l) registrations answered"
[ -f "$trail" ] || fail "no audit.jsonl"
expect_eq "$(stat -c %a "$trail")" 600 "mode of audit.jsonl"

# One output line per trail line: the entry's target, or UNPARSED for a line that is no JSON object.
targets_of() { jq -R -r '(fromjson? // null) | if type == "object" then "\(.action) \(.target)" else "UNPARSED" end' "$1"; }
check_lines() {
    local file="$1" lines unparsed
    lines="$(targets_of "$file")"
    unparsed="$(echo "$lines" | grep -c '^UNPARSED$' || true)"
    if [ "$unparsed" -gt 0 ]; then
        [ "$unparsed" -eq 1 ] || fail "$unparsed unreadable lines in $file"
        [ "$(echo "$lines" | tail -n 1)" = UNPARSED ] || fail "an unreadable line before the last in $file"
        [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ] || fail "the unreadable last line is whole"
    fi
}
check_lines "$trail"
registered="$(targets_of "$trail" | sed -n 's/^worker.register //p' | sort -u)"
missing="$(comm -23 <(echo "$answered") <(echo "$registered"))"
[ -z "$missing" ] || fail "answered registrations missing from the trail: $(echo "$missing" | head -n 3)"
targets_of "$trail" | grep -q '^auth.login admin$' || fail "the login left the trail"
targets_of "$trail" | grep -q '^token.create ' || fail "the token creation left the trail"

# A torn tail (what a crash mid-write leaves) stays one unreadable line; the next entry is whole.
printf '{"timestamp":1,"actor":"admin","act' >>"$trail"
start_registry "$data"
session_of admin admin-secret
stop_registry
lines="$(targets_of "$trail")"
expect_eq "$(echo "$lines" | tail -n 1)" "auth.login admin" "the entry after a torn line"
expect_eq "$(echo "$lines" | tail -n 2 | head -n 1)" UNPARSED "the torn line"
expect_eq "$(echo "$lines" | grep -c '^UNPARSED$')" 1 "unreadable lines"

# Every fsync of the data directory fails; the trail is there from before, then begun anew.
if ! strace -qq -o /dev/null true 2>/dev/null; then
    fail "strace cannot trace here"
fi
flushing="$(new_dir)"
start_registry "$flushing"
session_of admin admin-secret
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d '{"label":"cache","scopes":["read","publish"]}'
expect_eq "$STATUS" 201 "token"
cache_token="$(echo "$BODY" | jq -r .token)"
stop_registry
cat >"$work/unflushed" <<SH
#!/bin/sh
exec strace -f -qq -o /dev/null -P "$flushing" -e trace=fsync -e inject=fsync:error=EIO "$BIN" "\$@"
SH
chmod +x "$work/unflushed"

# answer_five NAME: three failed logins and two cache writes, each answered.
answer_five() {
    local n blob key
    for n in 1 2 3; do
        http POST /api/v1/auth/login -d "{\"username\":\"$1-$n\",\"password\":\"wrong-password\"}"
        expect_eq "$STATUS" 401 "failed login $1-$n"
    done
    for n in 1 2; do
        blob="$1 blob $n"
        key="$(printf '%s' "$blob" | sha256sum | cut -d' ' -f1)"
        http PUT "/api/v1/cas/blobs/$key" -H "authorization: Bearer $cache_token" --data-binary "$blob"
        expect_eq "$STATUS" 201 "cache write $1-$n"
    done
}
# kill_traced: kill -9 of the registry itself (strace exits with it).
kill_traced() {
    local registry_pid
    registry_pid="$(pgrep -P "$PID")"
    [ -n "$registry_pid" ] || fail "no registry under strace"
    kill -KILL "$registry_pid"
    wait "$PID" 2>/dev/null || true
}
# expect_in_trail NAME: the five entries of answer_five NAME are in the trail (with the rotated file),
# once each.
expect_in_trail() {
    local n key entries
    entries="$(cat "$flushing"/audit.jsonl.1 "$flushing/audit.jsonl" 2>/dev/null | targets_of /dev/stdin)"
    for n in 1 2 3; do
        expect_eq "$(echo "$entries" | grep -c -x "auth.login $1-$n")" 1 "failed login $1-$n in the trail"
    done
    for n in 1 2; do
        key="$(printf '%s' "$1 blob $n" | sha256sum | cut -d' ' -f1)"
        expect_eq "$(echo "$entries" | grep -c -x "cas.blob.put $key")" 1 "cache write $1-$n in the trail"
    done
}

BIN="$work/unflushed" start_registry "$flushing"
answer_five kept
kill_traced
expect_in_trail kept
grep -q "audit.jsonl" "$flushing.err" && fail "a warning about the kept trail: $(cat "$flushing.err")"

mv "$flushing/audit.jsonl" "$flushing/audit.jsonl.1"
BIN="$work/unflushed" start_registry "$flushing"
answer_five new
kill_traced
expect_in_trail new
expect_in_trail kept
grep -q "audit trail: '$flushing/audit.jsonl' is written, but the directory that names it cannot be flushed" \
    "$flushing.err" || fail "no warning naming audit.jsonl: $(cat "$flushing.err")"
echo "audit trail: ok"
