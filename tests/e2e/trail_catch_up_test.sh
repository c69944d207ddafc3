# The audit trail's catch-up at start against the real binary, with the registry killed by strace in
# place of a trail write that follows a save: the start after it appends exactly the saved entries that
# the trail lacks, numbered after its last line, and the trail never holds a number twice. Cases: an
# unsaved failed login ending the run before, seventy equal yanks, a trail whose last entry a clock
# stepped back stamped earlier than the window's, a restore from another registry's backup, and numbers
# edited by hand: one the registry cannot continue from or cannot read refuses the start, naming the
# file and the line, and lines that are no entries at the trail's end are read past.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"
command -v strace >/dev/null || fail "strace is not installed"
TOOL="$(dirname "$BIN")/registry_backup"
[ -x "$TOOL" ] || fail "registry_backup not built next to qel-registry"

# killing_wrapper DATA_DIR WHEN PROGRAM: prints a program that runs PROGRAM under strace, killed with
# SIGKILL in place of its WHEN-th write to DATA_DIR/audit.jsonl (that write never happens).
killing_wrapper() {
    local trail wrapper
    trail="$(realpath "$1")/audit.jsonl"
    wrapper="$(new_dir)/killing"
    printf '#!/bin/sh\nexec strace -f -qq -o /dev/null -P %q -e trace=write -e inject=write:error=EIO:signal=KILL:when=%d %q "$@"\n' \
        "$trail" "$2" "$3" >"$wrapper"
    chmod +x "$wrapper"
    echo "$wrapper"
}

# start_killed_at DATA_DIR WHEN: starts the registry, to be killed at its WHEN-th trail write.
start_killed_at() {
    BIN="$(killing_wrapper "$1" "$2" "$BIN")" start_registry "$1"
}

# expect_killed: the registry started by start_killed_at died of SIGKILL.
expect_killed() {
    local status=0
    wait "$PID" || status=$?
    expect_eq "$status" 137 "exit status of the registry killed at its trail write"
}

# The trail's readable lines as "sequence action target", in file order.
trail_entries() { jq -R -r 'fromjson? | objects | "\(.sequence) \(.action) \(.target)"' "$1/audit.jsonl"; }

# check_numbers DATA_DIR: every line parses and carries a number, each larger than the one before.
check_numbers() {
    local numbers
    numbers="$(trail_entries "$1" | cut -d' ' -f1)"
    expect_eq "$(echo "$numbers" | wc -l)" "$(wc -l <"$1/audit.jsonl")" "readable lines of the trail"
    echo "$numbers" | grep -qv '^[1-9][0-9]*$' && fail "a trail line without a number: $(trail_entries "$1")"
    echo "$numbers" | sort -n -C || fail "trail numbers out of order: $(echo "$numbers" | tr '\n' ' ')"
    [ "$(echo "$numbers" | sort -n -u | wc -l)" = "$(echo "$numbers" | wc -l)" ] ||
        fail "a number twice in the trail: $(echo "$numbers" | uniq -d | tr '\n' ' ')"
}

# count_in_trail DATA_DIR "ACTION TARGET": how many lines record that action on that target.
count_in_trail() { trail_entries "$1" | cut -d' ' -f2- | grep -c -x -F "$2" || true; }

start_with_publisher
live="$dir"
mkdir -p "$work/src" && echo 'int main() { return 0; }' >"$work/src/main.c"
tar -C "$work" -cf "$work/release.tar" src
http PUT /api/v1/packages/demo/1.0.0 -H "authorization: Bearer $PUB" \
    -H "x-content-sha256: $(sha256sum "$work/release.tar" | cut -d' ' -f1)" --data-binary "@$work/release.tar"
case "$STATUS" in 200 | 201) ;; *) fail "publish answered $STATUS $BODY" ;; esac

# 1. The run before ends with a failed login, which is written to the trail but never saved; the next
# run saves an unyank and is killed before its line.
http POST /api/v1/auth/login -d '{"username":"alice","password":"wrong-password"}'
expect_eq "$STATUS" 401 "failed login"
stop_registry
start_killed_at "$live" 1
http POST /api/v1/packages/demo/1.0.0/yank -H "authorization: Bearer $PUB" -d '{"yanked":false}'
expect_killed
start_registry "$live"
stop_registry
expect_eq "$(count_in_trail "$live" "package.unyank demo@1.0.0")" 1 "the unyank saved before the kill"
expect_eq "$(count_in_trail "$live" "auth.login alice")" 2 "logins of alice: the token's session and the failed one"
check_numbers "$live"

# 2. Seventy equal yanks, one connection, as fast as the registry answers; killed at the seventieth
# trail write, after its save.
start_killed_at "$live" 70
curl -s -o /dev/null --max-time 120 -X POST -H "authorization: Bearer $PUB" -d '{"yanked":true}' \
    "$BASE/api/v1/packages/demo/1.0.0/yank?n=[1-70]" || true
expect_killed
start_registry "$live"
stop_registry
expect_eq "$(count_in_trail "$live" "package.yank demo@1.0.0")" 70 "yanks in the trail"
yank_seconds="$(jq -R -r 'fromjson? | objects | select(.action == "package.yank") | .timestamp' "$live/audit.jsonl" |
    sort -u | wc -l)"
echo "the seventy yanks were stamped within $yank_seconds distinct seconds"
expect_eq "$(jq '[.audits[] | select(.action == "package.yank")] | length' "$live/metadata.v1.json")" 70 \
    "yanks in the saved window"
check_numbers "$live"

# 3. A clock stepped back: the trail's last entry (a failed login, never saved) carries a time an hour
# before the window's last entries. The start appends nothing; a change killed before its line after it
# is appended once.
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"alice","password":"wrong-again"}'
expect_eq "$STATUS" 401 "failed login"
stop_registry
jq -R -c 'fromjson? | objects' "$live/audit.jsonl" >"$work/trail"
last_time="$(tail -n 1 "$work/trail" | jq .timestamp)"
{ head -n -1 "$work/trail"; tail -n 1 "$work/trail" | jq -c ".timestamp = $((last_time - 3600))"; } >"$live/audit.jsonl"
cp "$live/audit.jsonl" "$work/trail.stepped"
start_killed_at "$live" 1
http POST /api/v1/packages/demo/1.0.0/yank -H "authorization: Bearer $PUB" -d '{"yanked":false}'
expect_killed
cmp -s "$live/audit.jsonl" "$work/trail.stepped" || fail "the start after a clock step wrote to the trail"
start_registry "$live"
stop_registry
expect_eq "$(head -n "$(wc -l <"$work/trail.stepped")" "$live/audit.jsonl")" "$(cat "$work/trail.stepped")" \
    "the trail before the kill"
expect_eq "$(($(wc -l <"$live/audit.jsonl") - $(wc -l <"$work/trail.stepped")))" 1 "lines appended at start"
expect_eq "$(count_in_trail "$live" "package.unyank demo@1.0.0")" 2 "unyanks in the trail"
check_numbers "$live"

# 4. A restore from another registry's backup, whose entries carry larger numbers than this trail's,
# killed at the restore's trail write: the start appends the restore's entry and none of the other
# registry's history.
other="$(new_dir)"
start_registry "$other"
session_of admin admin-secret
for n in $(seq 1 150); do
    http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d "{\"label\":\"other-$n\"}"
    expect_eq "$STATUS" 201 "token of the other registry"
done
stop_registry
other_backup="$(new_dir)/backup"
"$TOOL" backup "$other" "$other_backup" || fail "backup of the other registry"
cp "$live/audit.jsonl" "$work/trail.before-restore"
"$(killing_wrapper "$live" 1 "$TOOL")" restore "$live" "$other_backup" &
PID=$!
expect_killed
start_registry "$live"
stop_registry
expect_eq "$(head -n "$(wc -l <"$work/trail.before-restore")" "$live/audit.jsonl")" \
    "$(cat "$work/trail.before-restore")" "the trail before the restore"
appended="$(tail -n +"$(($(wc -l <"$work/trail.before-restore") + 1))" "$live/audit.jsonl" | jq -r .action)"
expect_eq "$appended" "registry.restore" "what the start after a killed restore appended"
jq -e '[.audits[] | select(.detail == "other-150")] | length == 1' "$live/metadata.v1.json" >/dev/null ||
    fail "the restored window lacks the other registry's entries"
check_numbers "$live"

# 5. Numbers edited by hand, in a registry of its own with three saved entries.
edited="$(new_dir)"
start_registry "$edited"
session_of admin admin-secret
for n in 1 2 3; do
    http POST /api/v1/tokens -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" -d "{\"label\":\"edited-$n\"}"
    expect_eq "$STATUS" 201 "token $n"
done
stop_registry
cp "$edited/metadata.v1.json" "$work/edited.document"
cp "$edited/audit.jsonl" "$work/edited.trail"
last="$(tail -n 1 "$edited/audit.jsonl" | jq .sequence)"
trail_lines="$(wc -l <"$edited/audit.jsonl")"
entries="$(jq '.audits | length' "$edited/metadata.v1.json")"

# expect_refused FILE MESSAGE: FILE holds the hand edit; the start is refused with MESSAGE, and
# leaves the document and the trail as they were; then FILE is put back.
expect_refused() {
    local edited_copy status=0 err
    edited_copy="$(new_dir)/edited"
    cp "$1" "$edited_copy"
    err="$(timeout 20 "$BIN" --data-dir "$edited" --port 0 2>&1 >/dev/null)" || status=$?
    expect_eq "$status" 1 "a start with a hand-edited number"
    case "$err" in *"$2"*) ;; *) fail "expected '$2' in '$err'" ;; esac
    cmp -s "$1" "$edited_copy" || fail "the refused start changed $1"
    [ "$1" = "$edited/audit.jsonl" ] || cmp -s "$edited/audit.jsonl" "$work/edited.trail" || fail "the trail changed"
    [ "$1" = "$edited/metadata.v1.json" ] || cmp -s "$edited/metadata.v1.json" "$work/edited.document" ||
        fail "the document changed"
    cp "$work/edited.document" "$edited/metadata.v1.json"
    cp "$work/edited.trail" "$edited/audit.jsonl"
}
sed -i "s/\"sequence\":$last}]}\$/\"sequence\":18446744073709551615}]}/" "$edited/metadata.v1.json"
expect_refused "$edited/metadata.v1.json" "cannot load metadata document '$edited/metadata.v1.json' (it is left as it is); caused by: registry metadata: entry $entries of \"audits\"; caused by: \"sequence\" 18446744073709551615 is not a whole number from 1 to 9007199254740991"
sed -i "s/\"sequence\":$last}]}\$/\"sequence\":7.0}]}/" "$edited/metadata.v1.json"
expect_refused "$edited/metadata.v1.json" "entry $entries of \"audits\"; caused by: \"sequence\" 7 is written with a fraction or an exponent"
# A leading zero, which no JSON reader takes, is named in the document as on the trail.
zero_refusal="\"sequence\" 007 is written with a leading zero: it is not a whole number from 1 to 9007199254740991 in digits"
sed -i "s/\"sequence\":$last}]}\$/\"sequence\":007}]}/" "$edited/metadata.v1.json"
expect_refused "$edited/metadata.v1.json" "entry $entries of \"audits\"; caused by: $zero_refusal"
sed -i "\$ s/\"sequence\":$last}\$/\"sequence\":007}/" "$edited/audit.jsonl"
expect_refused "$edited/audit.jsonl" "line $trail_lines; caused by: $zero_refusal"
sed -i "\$ s/\"sequence\":$last}\$/\"sequence\":\"$last\"}/" "$edited/audit.jsonl"
expect_refused "$edited/audit.jsonl" "audit trail '$edited/audit.jsonl' line $trail_lines; caused by: \"sequence\" \"$last\" is not a whole number"

# The largest number an entry can carry is read; a registry there serves, but records no change, so
# that it never numbers an entry that a start could not read.
sed -i "\$ s/\"sequence\":$last}\$/\"sequence\":9007199254740991}/" "$edited/audit.jsonl"
cp "$edited/audit.jsonl" "$work/edited.largest"
start_registry "$edited"
http POST /api/v1/auth/login -d '{"username":"admin","password":"wrong-password"}'
expect_eq "$STATUS" 503 "a change beside the largest number"
expect_eq "$(echo "$BODY" | jq -r .error.code)" audit_numbers_exhausted "the refusal beside the largest number"
http GET /api/v1/packages
expect_eq "$STATUS" 200 "a listing beside the largest number"
stop_registry
cmp -s "$edited/audit.jsonl" "$work/edited.largest" || fail "a number past the largest one was written"
cp "$work/edited.trail" "$edited/audit.jsonl"

# Seventy unreadable lines end the trail: the start reads past them, appends nothing, and the next
# entry takes the number after the last one.
for n in $(seq 1 70); do echo "unreadable $n"; done >>"$edited/audit.jsonl"
cp "$edited/audit.jsonl" "$work/edited.damaged"
start_registry "$edited"
cmp -s "$edited/audit.jsonl" "$work/edited.damaged" || fail "the start wrote to a trail ending in unreadable lines"
http POST /api/v1/auth/login -d '{"username":"admin","password":"wrong-password"}'
expect_eq "$STATUS" 401 "failed login"
stop_registry
expect_eq "$(tail -n 1 "$edited/audit.jsonl" | jq -c '[.action, .sequence]')" "[\"auth.login\",$((last + 1))]" \
    "the entry after the unreadable lines"
numbers="$(trail_entries "$edited" | cut -d' ' -f1)"
[ "$(echo "$numbers" | sort -n -u | wc -l)" = "$(echo "$numbers" | wc -l)" ] || fail "a number twice: $numbers"
echo "trail catch-up: ok"
