# A damaged metadata document: a start says what its load skipped or defaulted and keeps the document
# as read beside it, a flag of the wrong type grants less (a revoked token stays refused), a start
# that would free every published name or leave no active administrator is refused, and a digest that is none opens no file, at a
# download, a backup and a restore.
source "$(dirname "$0")/lib.sh"

TOOL="$(dirname "$BIN")/registry_backup"
[ -x "$TOOL" ] || fail "registry_backup not built next to qel-registry"
export QEL_REGISTRY_ADMIN_PASSWORD=damage-secret

sha() { sha256sum "$1" | cut -d' ' -f1; }
kept_copies() { find "$1" -maxdepth 1 -name 'metadata.v1.json.damaged-*'; }
# backup_tool ARGS...: runs registry_backup, leaving its exit status in `status` and what it said in `err`.
backup_tool() {
    status=0
    err="$("$TOOL" "$@" 2>&1 >/dev/null)" || status=$?
}

# A registry with a release and a revoked token.
live="$(new_dir)"
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"admin","password":"damage-secret"}' -c "$live.cookies"
expect_eq "$STATUS" 200 "admin login"
csrf="$(echo "$BODY" | jq -r .csrf_token)"
http POST /api/v1/tokens -b "$live.cookies" -H "x-csrf-token: $csrf" -d '{"label":"ci","scopes":["read","publish"]}'
expect_eq "$STATUS" 201 "publishing token"
token="$(echo "$BODY" | jq -r .token)"
http POST /api/v1/tokens -b "$live.cookies" -H "x-csrf-token: $csrf" -d '{"label":"old","scopes":["read"]}'
expect_eq "$STATUS" 201 "token to revoke"
revoked="$(echo "$BODY" | jq -r .token)"
revoked_id="$(echo "$BODY" | jq -r .token_id)"
http DELETE "/api/v1/tokens/$revoked_id" -b "$live.cookies" -H "x-csrf-token: $csrf"
expect_eq "$STATUS" 200 "revoke"
work="$(new_dir)"
mkdir -p "$work/src" && echo 'int main() { return 0; }' >"$work/src/main.c"
tar -C "$work" -cf "$work/release.tar" src
http PUT /api/v1/packages/demo/1.0.0 -H "authorization: Bearer $token" -H "x-content-sha256: $(sha "$work/release.tar")" \
    --data-binary "@$work/release.tar"
case "$STATUS" in 200 | 201) ;; *) fail "publish answered $STATUS $BODY" ;; esac
stop_registry
cp "$live/metadata.v1.json" "$work/whole.json"

# damage FROM TO: the live document with the first FROM replaced by TO.
damage() {
    python3 -c 'import sys; t = open(sys.argv[1]).read(); assert sys.argv[2] in t, sys.argv[2]
open(sys.argv[4], "w").write(t.replace(sys.argv[2], sys.argv[3], 1))' "$work/whole.json" "$1" "$2" "$live/metadata.v1.json"
    chmod 600 "$live/metadata.v1.json"
    find "$live" -maxdepth 1 -name 'metadata.v1.json.damaged-*' -delete
    cp "$live/metadata.v1.json" "$work/damaged.json"
}
# A start on the damaged document warns with LINE and keeps the document as read.
expect_kept() {
    grep -qxF "qel-registry: warning: registry metadata '$live/metadata.v1.json': $1" "$live.err" ||
        fail "no warning '$1': $(cat "$live.err")"
    local kept
    kept="$(kept_copies "$live")"
    [ "$(echo "$kept" | grep -c .)" -eq 1 ] || fail "kept copies: '$kept'"
    cmp -s "$kept" "$work/damaged.json" || fail "the copy is not the document as read"
    expect_eq "$(stat -c %a "$kept")" 600 "mode of the copy"
    grep -qxF "qel-registry: warning: registry metadata '$live/metadata.v1.json': the document as read is kept in '$kept'; the next save writes it without what was skipped and with the values taken" "$live.err" ||
        fail "the copy is not named: $(cat "$live.err")"
}

# expect_refused MESSAGE: a start on the document is refused, saying MESSAGE, and leaves the directory
# as it was.
expect_refused() {
    local listed status=0
    listed="$(find "$live" -printf '%P %s %T@\n' | sort)"
    timeout 60 "$BIN" --data-dir "$live" --port 0 >/dev/null 2>"$work/refused.err" || status=$?
    expect_eq "$status" 1 "a refused start"
    grep -qF "$1" "$work/refused.err" || fail "refusal: $(cat "$work/refused.err")"
    grep -q '^qel-registry: failed opening registry: ' "$work/refused.err" || fail "refusal: $(cat "$work/refused.err")"
    expect_eq "$(find "$live" -printf '%P %s %T@\n' | sort)" "$listed" "the directory after a refused start"
}

# One byte of the tokens' table name: none of them lets anyone in, the next save writes it empty, the
# copy keeps it.
damage '"tokens":[' '"to#ens":['
start_registry "$live"
expect_kept 'member "tokens" is missing or not an array: none of it loaded'
http GET /api/v1/auth/me -H "authorization: Bearer $token"
expect_eq "$STATUS" 401 "a token of a lost table"
http POST /api/v1/auth/login -d '{"username":"admin","password":"damage-secret"}'  # a login saves
expect_eq "$STATUS" 200 "login on a damaged document"
stop_registry
jq -e '.tokens == []' "$live/metadata.v1.json" >/dev/null || fail "the save kept the tokens?"
jq -e '.["to#ens"] | length == 2' "$(kept_copies "$live")" >/dev/null || fail "the copy lost the tokens"

# The packages' table lost would free every published name: the start is refused.
damage '"packages":[' '"pa#kages":['
expect_refused 'registry metadata: member "packages" is missing or not an array; every package it held would be freed'

# A revoked token whose flag became text stays revoked.
damage '"revoked":true' '"revoked":"true"'
start_registry "$live"
expect_kept "1 token (\"$revoked_id\"): member \"revoked\" is not a boolean: taken as revoked"
http GET /api/v1/auth/me -H "authorization: Bearer $revoked"
expect_eq "$STATUS" 401 "revoked token whose flag is text"
http GET /api/v1/auth/me -H "authorization: Bearer $token"
expect_eq "$STATUS" 200 "a token left whole"
stop_registry

# The only administrator's "active" as text would switch it off: the start is refused, naming it,
# and the directory is left as it was.
damage '"active":true' '"active":"true"'
expect_refused 'user "admin": member "active" is not a boolean: taken as switched off; no active administrator would be left'

# A digest that leads out of the store: answered as a release without its blob, and the file it
# names, beside the data directory, is never read (its access time, older than its change, stays).
victim="$(dirname "$live")/victim.txt"
echo "not a blob" >"$victim"
E2E_DIRS+=("$victim")
touch -a -d '2000-01-01 00:00:00' "$victim"
atime="$(stat -c %X "$victim")"
release_sha="$(jq -r '.packages[0].releases[0].sha256' "$work/whole.json")"
damage "\"sha256\":\"$release_sha\"" '"sha256":"../../victim.txt"'
[ "$(realpath -m "$live/cas/blobs/../../../victim.txt")" = "$victim" ] || fail "the victim is not where the digest leads"
start_registry "$live"
grep -qxF "qel-registry: warning: registry metadata '$live/metadata.v1.json': 1 release (\"demo@1.0.0\"): member \"sha256\" is no SHA-256 digest (64 lowercase hex digits): answered as without its blob" "$live.err" ||
    fail "the start does not name the release: $(cat "$live.err")"
[ -z "$(kept_copies "$live")" ] || fail "a digest that is none loses nothing, yet a copy was kept"
http GET /api/v1/packages/demo/1.0.0/download
expect_error 500 integrity_error "stored CAS blob missing or corrupted"
stop_registry
grep -qxF 'qel-registry: error: stored CAS blob missing or corrupted (integrity_error): recorded digest "../../victim.txt" is no SHA-256 digest, so no blob is opened for it' "$live.err" ||
    fail "the download's cause: $(cat "$live.err")"
expect_eq "$(stat -c %X "$victim")" "$atime" "access time of the victim"

# A backup and a restore of that document name the release.
backup="$(new_dir)/backup"
backup_tool backup "$live" "$backup"
expect_eq "$status" 0 "backup: $err"
grep -qxF 'registry_backup: warning: RegistryService::backup_to: release demo@1.0.0 not backed up: its digest "../../victim.txt" is no SHA-256 digest, so it names no blob' <<<"$err" ||
    fail "backup: $err"
restored="$(new_dir)"
backup_tool restore "$restored" "$backup"
expect_eq "$status" 0 "restore: $err"
grep -qxF 'registry_backup: warning: RegistryService::restore_from: release demo@1.0.0 restored without its blob: its digest "../../victim.txt" is no SHA-256 digest, so it names none' <<<"$err" ||
    fail "restore: $err"
expect_eq "$(stat -c %X "$victim")" "$atime" "access time of the victim after the backup and the restore"

# A restore of a backup whose document would free a published name is refused like a start on it,
# and leaves the data directory as it was.
cp "$work/whole.json" "$live/metadata.v1.json"
backup="$(new_dir)/backup"
backup_tool backup "$live" "$backup"
expect_eq "$status" 0 "backup of the whole document: $err"
python3 -c 'import sys; p = sys.argv[1]; t = open(p).read(); assert "\"name\":\"demo\"" in t
open(p, "w").write(t.replace("\"name\":\"demo\"", "\"nam#\":\"demo\"", 1))' "$backup/metadata.v1.json"
listed="$(find "$live" -printf '%P %s %T@\n' | sort)"
backup_tool restore "$live" "$backup"
expect_eq "$status" 1 "restore of a document that would free a name: $err"
grep -qF 'registry metadata: package 1 of "packages": member "name" is missing; its package name would be freed' <<<"$err" ||
    fail "restore refusal: $err"
expect_eq "$(find "$live" -printf '%P %s %T@\n' | sort)" "$listed" "the data directory after a refused restore"
