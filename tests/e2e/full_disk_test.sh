# Yanks, unyanks, revocations, new tokens, uploads and the steps of taking a leaving member's access
# away on a full disk, against the real binary: a data directory on a small tmpfs is filled up; every
# change whose save fails answers 500 "metadata_commit_failed" (what takes access away stays in force
# until the restart and is recorded "in_force_unsaved": a yank, a revocation, an owner removed, a user
# replaced with a new password and the reader role; what grants it is undone: an unyank, a token, an
# owner added, a new user; no token secret is shown), an upload whose body cannot be written answers
# 500 "storage_error", and after a restart the registry holds exactly what it answered as done.
# Skipped where mounting is not permitted.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret

work="$(new_dir)"
disk="$(new_dir)"
if ! mount -t tmpfs -o size=8m,mode=0700 tmpfs "$disk" 2>/dev/null; then
    echo "skipped: cannot mount a tmpfs here"
    exit 0
fi
# The registries stop before the disk goes, and the disk goes before its directory is removed.
trap 'for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
      umount "$disk"; e2e_cleanup' EXIT

start_registry "$disk"
add_user alice publisher
add_user bob publisher
PUB="$(token_of alice '["read","publish"]')"
pub=(-H "Authorization: Bearer $PUB")
mkdir -p "$work/demo"
echo "hello" >"$work/demo/README"
tar -C "$work" -cf "$work/demo.tar" demo
http PUT /api/v1/packages/demo/1.0.0 --data-binary @"$work/demo.tar" "${pub[@]}"
expect_eq "$STATUS" 201 "publish"
printf 'artifact' >"$work/artifact.bin"
variant=/api/v1/packages/demo/1.0.0/binaries/linux-x86_64
http PUT "$variant" --data-binary @"$work/artifact.bin" "${pub[@]}"
expect_eq "$STATUS" 201 "variant"
http POST "$variant/yank" "${pub[@]}" -d '{"yanked":true}'
expect_eq "$STATUS" 200 "variant yank"
READER="$(token_of alice '["read"]')"
http PUT /api/v1/packages/demo/owners/bob "${pub[@]}"
expect_eq "$BODY" '{"owners":["alice","bob"]}' "a second owner"
session_of admin admin-secret
admin=(-b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF")
session_of alice password1
tokens_before="$(curl -s -b "qel_session=$COOKIE" "$BASE/api/v1/tokens" | jq '.tokens | length')"
reader_id="$(curl -s -b "qel_session=$COOKIE" "$BASE/api/v1/tokens" | jq -r '.tokens[] | select(.scopes == ["read"]) | .token_id')"

# Fill the disk: every save from here on fails.
dd if=/dev/zero of="$disk/filler" bs=64k 2>/dev/null || true
[ "$(df --output=avail -B1 "$disk" | tail -n 1)" -lt 4096 ] || fail "the disk did not fill"

expect_commit_failed() {
    expect_eq "$STATUS" 500 "$1"
    expect_eq "$(echo "$BODY" | jq -r .error.code)" metadata_commit_failed "$1"
}
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}"
expect_commit_failed "yank"
expect_eq "$(echo "$BODY" | jq -r .error.message)" "cannot save registry metadata: the change is in force but not saved; a restart before the next successful save undoes it" "what a kept change says"
http GET /api/v1/packages/demo/1.0.0
expect_eq "$(echo "$BODY" | jq .yanked)" true "the yank in force while the registry runs"
http DELETE "/api/v1/tokens/$reader_id" "${pub[@]}"
expect_commit_failed "revocation"
http GET /api/v1/auth/me -H "Authorization: Bearer $READER"
expect_eq "$STATUS" 401 "the revocation in force while the registry runs"
http POST "$variant/yank" "${pub[@]}" -d '{"yanked":false}'
expect_commit_failed "variant unyank"
http GET "$variant"
expect_eq "$(echo "$BODY" | jq .yanked)" true "the unyank undone"
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d '{"label":"full","scopes":["read"]}'
expect_commit_failed "token"
echo "$BODY" | jq -e 'has("token") | not' >/dev/null || fail "a token secret shown: $BODY"
expect_eq "$(curl -s -b "qel_session=$COOKIE" "$BASE/api/v1/tokens" | jq '.tokens | length')" "$tokens_before" "tokens"
# A body over 64 KiB is written to disk as it arrives: on the full disk, with nothing else holding
# room that could come back, it waits for the disk for 10 s, then is answered 500, drained and
# logged, and leaves no file.
head -c 1048576 /dev/urandom >"$work/large.tar"
http PUT /api/v1/packages/large/1.0.0 --data-binary @"$work/large.tar" "${pub[@]}"
expect_eq "$STATUS" 500 "a large upload on the full disk"
expect_eq "$(echo "$BODY" | jq -r .error.code)" storage_error "a large upload on the full disk"
grep -q "the body of PUT /api/v1/packages/large/1.0.0 from 127.0.0.1 cannot be stored" "$disk.err" ||
    fail "the body's storage failure not logged: $(cat "$disk.err")"
expect_eq "$(ls -A "$disk/tmp/bodies")" "" "body files on the full disk"

# Taking access away stays in force; granting it is undone.
http DELETE /api/v1/packages/demo/owners/bob "${admin[@]}"
expect_commit_failed "owner removal"
expect_eq "$(echo "$BODY" | jq -c .owners)" '["alice"]' "what the owner removal did"
http PUT /api/v1/packages/demo/owners/admin "${admin[@]}"
expect_commit_failed "owner added"
expect_eq "$(echo "$BODY" | jq -r .error.message)" "cannot save registry metadata" "what an undone change says"
http GET /api/v1/packages/demo/owners
expect_eq "$(echo "$BODY" | jq -c .owners)" '["alice"]' "owners while the registry runs"
http POST /api/v1/users "${admin[@]}" -d '{"username":"alice","password":"nobody-keeps-this-1","role":"reader"}'
expect_commit_failed "user replaced"
expect_eq "$(echo "$BODY" | jq -r .role)" reader "what the replacement did"
http GET /api/v1/auth/me -b "qel_session=$COOKIE"
expect_error 401 unauthorized "session expired or invalid"
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}" -d '{"yanked":true}'
expect_eq "$STATUS" 403 "the replaced publisher's token yanks"
http POST /api/v1/users "${admin[@]}" -d '{"username":"zoe","password":"password2","role":"reader"}'
expect_commit_failed "new user"
http GET /api/v1/users "${admin[@]}"
expect_eq "$(echo "$BODY" | jq -r '[.users[].username] | join(" ")')" "admin alice bob" "users while the registry runs"

# Restart on a freed disk: what was answered as failed did not happen.
rm -f "$disk/filler"
stop_registry
start_registry "$disk"
http GET /api/v1/packages/demo/1.0.0
expect_eq "$(echo "$BODY" | jq .yanked)" false "the failed yank after a restart"
http GET "$variant"
expect_eq "$(echo "$BODY" | jq .yanked)" true "the variant after a restart"
http GET /api/v1/auth/me -H "Authorization: Bearer $READER"
expect_eq "$STATUS" 200 "the failed revocation after a restart"
http GET /api/v1/packages/demo/owners
expect_eq "$(echo "$BODY" | jq -c .owners)" '["alice","bob"]' "the failed owner removal after a restart"
session_of alice password1
# The trail, written once the disk had room, says what the answers said: in force, not saved.
expect_eq "$(grep -c '"outcome":"in_force_unsaved"' "$disk/audit.jsonl")" 4 "kept changes in the trail"
grep -q '"action":"package.owner_remove","target":"demo:bob","outcome":"in_force_unsaved"' "$disk/audit.jsonl" ||
    fail "no unsaved owner removal in the trail"
grep -q '"action":"user.upsert","target":"alice","outcome":"in_force_unsaved"' "$disk/audit.jsonl" ||
    fail "no unsaved user replacement in the trail"
grep -q '"action":"package.yank","target":"demo@1.0.0","outcome":"in_force_unsaved"' "$disk/audit.jsonl" ||
    fail "no unsaved yank in the trail"
grep -q "\"action\":\"token.revoke\",\"target\":\"$reader_id\",\"outcome\":\"in_force_unsaved\"" "$disk/audit.jsonl" ||
    fail "no unsaved revocation in the trail"

# With room again the same changes are answered as done and survive a restart.
http POST /api/v1/packages/demo/1.0.0/yank "${pub[@]}"
expect_eq "$STATUS" 200 "yank with room"
http POST "$variant/yank" "${pub[@]}" -d '{"yanked":false}'
expect_eq "$STATUS" 200 "variant unyank with room"
session_of alice password1
http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d '{"label":"room","scopes":["read"]}'
expect_eq "$STATUS" 201 "token with room"
token="$(echo "$BODY" | jq -r .token)"
stop_registry
start_registry "$disk"
http GET /api/v1/packages/demo/1.0.0
expect_eq "$(echo "$BODY" | jq .yanked)" true "the yank after a restart"
http GET "$variant"
expect_eq "$(echo "$BODY" | jq .yanked)" false "the unyank after a restart"
http GET /api/v1/auth/me -H "Authorization: Bearer $token"
expect_eq "$STATUS" 200 "the token after a restart"
stop_registry
echo "full disk: ok"
