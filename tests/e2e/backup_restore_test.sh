# Backup and restore through the registry_backup test program on stopped data directories.
source "$(dirname "$0")/lib.sh"

TOOL="$(dirname "$BIN")/registry_backup"
[ -x "$TOOL" ] || fail "registry_backup not built next to qel-registry"
export QEL_REGISTRY_ADMIN_PASSWORD=backup-secret

# The usual umask, under which directories would be made open to every local user.
umask 022

sha() { sha256sum "$1" | cut -d' ' -f1; }

# open_entries DIR: what in DIR is more open than the data: a directory not 0700, a release blob not
# 0444, any other file not 0600.
open_entries() {
    find "$1" \( -type d ! -perm 700 \) -o \( -type f -path '*/cas/blobs/*' ! -perm 444 \) \
        -o \( -type f ! -path '*/cas/blobs/*' ! -perm 600 \)
}
inode() { stat -c %i "$1"; }

# run_tool ACTION DATA BACKUP: sets TOOL_STATUS and TOOL_ERR. A run that waits (on a FIFO, say) is cut
# off after 120 s, with status 124.
run_tool() {
    TOOL_STATUS=0
    TOOL_ERR="$(timeout 120 "$TOOL" "$@" 2>&1 >/dev/null)" || TOOL_STATUS=$?
}

live="$(new_dir)"
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"admin","password":"backup-secret"}' -c "$live.cookies"
expect_eq "$STATUS" 200 "admin login"
csrf="$(echo "$BODY" | jq -r .csrf_token)"
http POST /api/v1/tokens -b "$live.cookies" -H "x-csrf-token: $csrf" -d '{"label":"ci","scopes":["read","publish"]}'
expect_eq "$STATUS" 201 "token"
token="$(echo "$BODY" | jq -r .token)"

# Publish a release and a binary variant when this build has the publishing routes; otherwise put
# them into the document and the store by hand, as publishing would have left them.
work="$(new_dir)"
mkdir -p "$work/src" && echo 'int main() { return 0; }' >"$work/src/main.c"
tar -C "$work" -cf "$work/release.tar" src
head -c 4096 /dev/urandom >"$work/variant.bin"
release_sha="$(sha "$work/release.tar")"
variant_sha="$(sha "$work/variant.bin")"
http PUT /api/v1/packages/demo/1.0.0 -H "authorization: Bearer $token" -H "x-content-sha256: $release_sha" \
    --data-binary "@$work/release.tar"
published=yes
if [ "$STATUS" = 404 ] && [ "$(echo "$BODY" | jq -r .error.message)" = "unknown API endpoint" ]; then
    published=no
else
    case "$STATUS" in 200 | 201) ;; *) fail "release publish answered $STATUS $BODY" ;; esac
    http PUT /api/v1/packages/demo/1.0.0/binaries/linux-x86_64 -H "authorization: Bearer $token" \
        -H "x-content-sha256: $variant_sha" --data-binary "@$work/variant.bin"
    case "$STATUS" in 200 | 201) ;; *) fail "variant publish answered $STATUS $BODY" ;; esac
fi

# While a server holds the data directory, nothing else opens it.
backup="$(new_dir)/backup"
run_tool backup "$live" "$backup"
expect_eq "$TOOL_STATUS" 1 "backup of a served directory"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::open: data directory '$live' is in use by another process, which holds its lock (taken on the directory itself, not on a file in it)"
stop_registry

if [ "$published" = no ]; then
    for blob in "$work/release.tar:$release_sha" "$work/variant.bin:$variant_sha"; do
        digest="${blob#*:}"
        mkdir -p "$live/cas/blobs/${digest:0:2}"
        cp "${blob%%:*}" "$live/cas/blobs/${digest:0:2}/$digest"
    done
    jq -c --arg r "$release_sha" --arg v "$variant_sha" '.packages = [{"name":"demo","description":"","is_private":false,
        "owners":["admin"],"releases":[{"version":"1.0.0","sha256":$r,"size_bytes":1,"yanked":false,"publisher":"admin",
        "published_epoch":1,"binaries":[{"variant_id":"linux-x86_64","sha256":$v,"size_bytes":4096,"yanked":false,
        "signature":"","public_key":"","publisher":"admin","published_epoch":1}]}]}]' \
        "$live/metadata.v1.json" >"$work/doc" && cp "$work/doc" "$live/metadata.v1.json"
fi

# Two backups into one directory: the second copies no blob again.
run_tool backup "$live" "$backup"
expect_eq "$TOOL_STATUS" 0 "first backup: $TOOL_ERR"
[ -f "$backup/cas/blobs/${release_sha:0:2}/$release_sha" ] || fail "release blob not backed up"
[ -f "$backup/cas/blobs/${variant_sha:0:2}/$variant_sha" ] || fail "variant blob not backed up"
release_inode="$(inode "$backup/cas/blobs/${release_sha:0:2}/$release_sha")"
variant_inode="$(inode "$backup/cas/blobs/${variant_sha:0:2}/$variant_sha")"
run_tool backup "$live" "$backup"
expect_eq "$TOOL_STATUS" 0 "second backup: $TOOL_ERR"
expect_eq "$(inode "$backup/cas/blobs/${release_sha:0:2}/$release_sha")" "$release_inode" "release blob recopied"
expect_eq "$(inode "$backup/cas/blobs/${variant_sha:0:2}/$variant_sha")" "$variant_inode" "variant blob recopied"
cmp -s "$backup/metadata.v1.json" "$live/metadata.v1.json" || fail "backup document differs from the live one"
expect_eq "$(open_entries "$backup")" "" "what the backup leaves open to other users"
expect_eq "$(cat "$backup/backup-finished")" "$(sha "$backup/metadata.v1.json")" "the record of the finished backup"

# A kept blob changed by one byte is replaced from the data directory, and said; the temporary copy of
# a backup killed midway goes at the next backup, and is said.
kept_blob="$backup/cas/blobs/${release_sha:0:2}/$release_sha"
chmod u+w "$kept_blob" && printf 'X' | dd of="$kept_blob" bs=1 seek=100 conv=notrunc 2>/dev/null && chmod 444 "$kept_blob"
leftover="$backup/cas/blobs/${variant_sha:0:2}/.$variant_sha.zarn_cp_0123456789abcdef"
head -c 100 "$work/variant.bin" >"$leftover"
run_tool backup "$live" "$backup"
expect_eq "$TOOL_STATUS" 0 "backup over a damaged blob: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::backup_to: removed '$leftover' left by an interrupted backup
registry_backup: warning: RegistryService::backup_to: release demo@1.0.0: the backup's copy of its blob '$kept_blob' did not match its name; replaced from the data directory"
expect_eq "$(sha "$kept_blob")" "$release_sha" "the damaged blob replaced"
[ ! -e "$leftover" ] || fail "the temporary copy of an interrupted backup is still there"
expect_eq "$(open_entries "$backup")" "" "what the repaired backup leaves open to other users"

# A backup holds its directory through "backup.lock" for its whole run. While another holds it (here
# flock(1), as a backup in another process does), a backup into it and a restore from it are refused
# at once, naming it, and change nothing.
lock="$backup/backup.lock"
[ -f "$lock" ] || fail "no lock file in the backup directory"
document_before="$(sha "$backup/metadata.v1.json")"
TOOL_STATUS=0
TOOL_ERR="$(flock -n "$lock" "$TOOL" backup "$live" "$backup" 2>&1 >/dev/null)" || TOOL_STATUS=$?
expect_eq "$TOOL_STATUS" 1 "backup into a held directory"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::backup_to: backup directory '$backup' is in use: another backup is writing it or a restore is reading it (it holds '$lock' locked); back up again once that has finished"
held_target="$(new_dir)"
TOOL_STATUS=0
TOOL_ERR="$(flock -n "$lock" "$TOOL" restore "$held_target" "$backup" 2>&1 >/dev/null)" || TOOL_STATUS=$?
expect_eq "$TOOL_STATUS" 1 "restore from a held directory"
expect_eq "$TOOL_ERR" "registry_backup: cannot restore '$backup': a backup is writing it (it holds '$lock' locked); restore once that backup has finished"
expect_eq "$(ls -A "$held_target")" "" "what a refused restore left in a new data directory"
expect_eq "$(sha "$backup/metadata.v1.json")" "$document_before" "the held backup's document"

# A file whose name is not its content's SHA-256 is not imported.
impostor="$(printf 'f%.0s' {1..64})"
mkdir -p "$backup/cas/blobs/ff" && echo "not my digest" >"$backup/cas/blobs/ff/$impostor"

restored="$(new_dir)"
run_tool restore "$restored" "$backup"
expect_eq "$TOOL_STATUS" 0 "restore: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::restore_from: skipping '$backup/cas/blobs/ff/$impostor': content does not match its name"
[ ! -e "$restored/cas/blobs/ff/$impostor" ] || fail "impostor blob imported"
expect_eq "$(jq -c 'del(.audits)' "$restored/metadata.v1.json")" "$(jq -c 'del(.audits)' "$live/metadata.v1.json")" \
    "restored tables"
# The backup's audit window comes in unnumbered (its numbers are the backup's trail's), and the
# restore records itself after it.
expect_eq "$(jq -c '.audits[:-1]' "$restored/metadata.v1.json")" "$(jq -c '[.audits[] | del(.sequence)]' "$live/metadata.v1.json")" \
    "restored audit window"
expect_eq "$(jq -r '.audits[-1].action' "$restored/metadata.v1.json")" registry.restore "the restore's own entry"
expect_eq "$(stat -c %a "$restored/metadata.v1.json")" 600 "restored document mode"
expect_eq "$(sha "$restored/cas/blobs/${variant_sha:0:2}/$variant_sha")" "$variant_sha" "restored variant blob"
expect_eq "$(open_entries "$restored")" "" "what the restore leaves open to other users"

# downloads_whole: both downloads answer 200 with their digests.
downloads_whole() {
    for path in "/api/v1/packages/demo/1.0.0/download:$release_sha" \
        "/api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download:$variant_sha"; do
        headers="$(curl -s -D - -o /dev/null "$BASE${path%%:*}" | tr -d '\r')"
        echo "$headers" | head -n 1 | grep -q ' 200' || fail "download ${path%%:*}: $headers"
        echo "$headers" | grep -qi "^X-Content-SHA256: ${path#*:}$" || fail "digest header of ${path%%:*}"
    done
}
start_registry "$restored"
http POST /api/v1/auth/login -d '{"username":"admin","password":"backup-secret"}'
expect_eq "$STATUS" 200 "admin of the backup logs in on the restored registry"
[ "$published" = yes ] && downloads_whole
stop_registry

# A restore over a data directory whose blob no longer matches its name replaces it by the backup's
# copy, and says so; a blob that matches is left as it is. The release is whole again.
live_release="$restored/cas/blobs/${release_sha:0:2}/$release_sha"
live_variant="$restored/cas/blobs/${variant_sha:0:2}/$variant_sha"
variant_inode="$(inode "$live_variant")"
chmod u+w "$live_release" && printf 'X' | dd of="$live_release" bs=1 seek=100 conv=notrunc 2>/dev/null && chmod 444 "$live_release"
run_tool restore "$restored" "$backup"
expect_eq "$TOOL_STATUS" 0 "restore over a damaged blob: $TOOL_ERR"
# In whatever order the backup's store lists them.
expect_eq "$(echo "$TOOL_ERR" | sort)" "$(sort <<EOF
registry_backup: warning: RegistryService::restore_from: skipping '$backup/cas/blobs/ff/$impostor': content does not match its name
registry_backup: warning: RegistryService::restore_from: '$live_release' did not match its name; replaced by the backup's copy '$kept_blob'
EOF
)" "what a restore over a damaged blob says"
expect_eq "$(sha "$live_release")" "$release_sha" "the damaged blob replaced"
expect_eq "$(inode "$live_variant")" "$variant_inode" "the good blob left as it is"
if [ "$published" = yes ]; then
    start_registry "$restored"
    downloads_whole
    stop_registry
fi

# Whatever else stands at a blob's name in the data directory is damage too: a symbolic link (even to a
# good copy, which is not followed) and a FIFO (which nothing opens so as to wait on it) are replaced by
# the backup's good copies, and said. The releases are whole again.
cp "$live_release" "$work/good-copy"
rm -f "$live_release" "$live_variant"
ln -s "$work/good-copy" "$live_release"
mkfifo "$live_variant"
run_tool restore "$restored" "$backup"
expect_eq "$TOOL_STATUS" 0 "restore over a link and a FIFO at blobs' names: $TOOL_ERR"
expect_eq "$(echo "$TOOL_ERR" | sort)" "$(sort <<EOF
registry_backup: warning: RegistryService::restore_from: skipping '$backup/cas/blobs/ff/$impostor': content does not match its name
registry_backup: warning: RegistryService::restore_from: '$live_release' was a symbolic link, not a regular file; replaced by the backup's copy '$kept_blob'
registry_backup: warning: RegistryService::restore_from: '$live_variant' was a FIFO, not a regular file; replaced by the backup's copy '$backup/cas/blobs/${variant_sha:0:2}/$variant_sha'
EOF
)" "what a restore over a link and a FIFO says"
[ -f "$live_release" ] && [ ! -L "$live_release" ] || fail "the link at the release blob's name is still there"
expect_eq "$(sha "$live_release")" "$release_sha" "the link replaced by the release blob"
expect_eq "$(sha "$live_variant")" "$variant_sha" "the FIFO replaced by the variant blob"
if [ "$published" = yes ]; then
    start_registry "$restored"
    downloads_whole
    stop_registry
fi

# Refused restores change nothing, and the live directory still opens and serves.
before="$(sha "$live/metadata.v1.json")"
empty_source="$(new_dir)"
mkdir -p "$empty_source/cas/blobs/${release_sha:0:2}"
run_tool restore "$live" "$empty_source"
expect_eq "$TOOL_STATUS" 1 "restore without a document"
expect_eq "$TOOL_ERR" "registry_backup: backup metadata missing: no file '$empty_source/metadata.v1.json'"
run_tool restore "$live" "$empty_source.mistyped"
expect_eq "$TOOL_STATUS" 1 "restore from a directory that is not there"
expect_eq "$TOOL_ERR" "registry_backup: backup metadata missing: no directory '$empty_source.mistyped'"
truncated="$(new_dir)"
head -c 20 "$live/metadata.v1.json" >"$truncated/metadata.v1.json"
run_tool restore "$live" "$truncated"
expect_eq "$TOOL_STATUS" 1 "restore of a truncated document"
expect_eq "$TOOL_ERR" "registry_backup: corrupt registry metadata JSON"
expect_eq "$(sha "$live/metadata.v1.json")" "$before" "live document after refused restores"
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"admin","password":"backup-secret"}'
expect_eq "$STATUS" 200 "live registry after refused restores"
if [ "$published" = yes ]; then
    http GET /api/v1/packages/demo/1.0.0/download
    expect_eq "$STATUS" 200 "live registry still serves its release"
fi
stop_registry
echo "publishing routes present: $published"

# A backup.lock that is no regular file (here a FIFO, which an open for reading would wait on for ever)
# is refused at once, by a restore and by a backup, naming it; nothing is changed.
fifo_backup="$(new_dir)/backup"
cp -a "$backup" "$fifo_backup"
rm -f "$fifo_backup/backup.lock"
mkfifo "$fifo_backup/backup.lock"
fifo_target="$(new_dir)"
TOOL_STATUS=0
TOOL_ERR="$(timeout 20 "$TOOL" restore "$fifo_target" "$fifo_backup" 2>&1 >/dev/null)" || TOOL_STATUS=$?
expect_eq "$TOOL_STATUS" 1 "restore from a backup whose lock file is a FIFO"
expect_eq "$TOOL_ERR" "registry_backup: cannot restore '$fifo_backup': '$fifo_backup/backup.lock' is a FIFO, not a regular file (a backup holds its directory through a lock on that file); remove it and restore again"
expect_eq "$(ls -A "$fifo_target")" "" "what a restore refused for its FIFO lock file left in a new data directory"
TOOL_STATUS=0
TOOL_ERR="$(timeout 20 "$TOOL" backup "$live" "$fifo_backup" 2>&1 >/dev/null)" || TOOL_STATUS=$?
expect_eq "$TOOL_STATUS" 1 "backup into a directory whose lock file is a FIFO"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::backup_to: cannot lock backup directory '$fifo_backup': '$fifo_backup/backup.lock' is a FIFO, not a regular file (a backup holds its directory through a lock on that file); remove it and back up again"

# A backup directory is kept apart from the data directory: a backup into the data directory, into a
# directory inside it or into one that holds it, and a restore from the data directory into itself, are
# refused before anything is made.
live_listed="$(find "$live" -printf '%P %y\n' | sort)"
run_tool backup "$live" "$live"
expect_eq "$TOOL_STATUS" 1 "backup into the data directory"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::backup_to: cannot back up into '$live': it is the data directory '$live' itself; back up into a directory apart from it"
run_tool backup "$live" "$live/cas/../backup"
expect_eq "$TOOL_STATUS" 1 "backup into a directory inside the data directory"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::backup_to: cannot back up into '$live/cas/../backup': it lies inside the data directory '$live', and would be lost with it; back up into a directory apart from it"
run_tool backup "$live" "$(dirname "$live")"
expect_eq "$TOOL_STATUS" 1 "backup into a directory that holds the data directory"
expect_eq "$TOOL_ERR" "registry_backup: RegistryService::backup_to: cannot back up into '$(dirname "$live")': it holds the data directory '$live', and a restore from it into that data directory would write into what it reads; back up into a directory apart from it"
run_tool restore "$live" "$live"
expect_eq "$TOOL_STATUS" 1 "restore of the data directory into itself"
expect_eq "$TOOL_ERR" "registry_backup: cannot restore '$live': it is the data directory '$live' itself; restore from a backup directory apart from it"
expect_eq "$(find "$live" -printf '%P %y\n' | sort)" "$live_listed" "the data directory after refused backups and restores into it"

# A backup whose users have no active administrator (that of a registry first started without the
# password variable) is refused: restored, the registry could never be administered again.
live_before="$(sha "$live/metadata.v1.json")"
headless="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD= start_registry "$headless"
stop_registry
headless_backup="$(new_dir)/backup"
run_tool backup "$headless" "$headless_backup"
expect_eq "$TOOL_STATUS" 0 "backup of a registry without an administrator: $TOOL_ERR"
run_tool restore "$live" "$headless_backup"
expect_eq "$TOOL_STATUS" 1 "restore of a backup without an administrator"
expect_eq "$TOOL_ERR" "registry_backup: cannot restore '$headless_backup/metadata.v1.json': its users have no active administrator, and the registry must keep at least one (the first administrator is only made when a data directory is created)"
expect_eq "$(sha "$live/metadata.v1.json")" "$live_before" "live document after a backup without an administrator"

# A refused or failed restore leaves the data directory as it was: a new, empty one stays empty, and
# one that is not there is not made. The backup is checked before the data directory is opened; a
# restore that fails after (here the flush of the store directory that a new blob goes into) takes
# back what opening made.
listing() { find "$1" -printf '%P %y %m\n' | sort; }
newcomer="$(new_dir)"
missing="$(new_dir)/missing"
for source in "$empty_source" "$empty_source.mistyped" "$truncated" "$headless_backup"; do
    for target in "$newcomer" "$missing"; do
        run_tool restore "$target" "$source"
        expect_eq "$TOOL_STATUS" 1 "restore into $target from $source: $TOOL_ERR"
    done
    expect_eq "$(ls -A "$newcomer")" "" "what a restore refused for $source left in a new data directory"
    [ ! -e "$missing" ] || fail "a restore refused for $source made the data directory"
done
mkdir -p "$newcomer/cas/blobs"
listed_before="$(listing "$newcomer")"
printf '#!/bin/sh\nASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec strace -f -qq -o /dev/null -P %q -e trace=fsync -e inject=fsync:error=EIO %q "$@"\n' \
    "$(realpath "$newcomer/cas/blobs")" "$TOOL" >"$work/store-unflushed"
chmod +x "$work/store-unflushed"
TOOL="$work/store-unflushed" run_tool restore "$newcomer" "$backup"
expect_eq "$TOOL_STATUS" 1 "restore whose store flush fails: $TOOL_ERR"
expect_eq "$(listing "$newcomer")" "$listed_before" "what a failed restore left in a new data directory"

# A backup whose document names a blob it lacks and that no finished backup recorded (one cut short by
# a version that copied its document first) is refused, and the data directory stays as it was.
unfinished="$(new_dir)/backup"
cp -a "$backup" "$unfinished"
rm -f "$unfinished/backup-finished" "$unfinished/cas/blobs/${variant_sha:0:2}/$variant_sha"
listed_before="$(listing "$newcomer")"
run_tool restore "$newcomer" "$unfinished"
expect_eq "$TOOL_STATUS" 1 "restore of an unfinished backup"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::restore_from: skipping '$unfinished/cas/blobs/ff/$impostor': content does not match its name
registry_backup: cannot restore '$unfinished': it is not a finished backup: its document names blobs that neither it nor the data directory holds: binary variant linux-x86_64 of demo@1.0.0 (blob '$variant_sha'); a backup cut short leaves that (take the backup again)"
expect_eq "$(listing "$newcomer")" "$listed_before" "what a refused unfinished backup left in a new data directory"
# With the blob, as that version left a finished backup, it restores.
cp "$backup/cas/blobs/${variant_sha:0:2}/$variant_sha" "$unfinished/cas/blobs/${variant_sha:0:2}/"
old_style_target="$(new_dir)"
run_tool restore "$old_style_target" "$unfinished"
expect_eq "$TOOL_STATUS" 0 "restore of a finished backup of the earlier kind: $TOOL_ERR"

# What the tool skips it says, and goes on: a backup of a data directory that lost a release's blob,
# and a restore from a backup that lost one blob and holds another altered. Their releases then
# answer 500 (the registry finds no blob, or one whose digest is not the release's).
lost="$(new_dir)"
cp -a "$live/." "$lost/"
rm -f "$lost/cas/blobs/${release_sha:0:2}/$release_sha"
lost_backup="$(new_dir)/backup"
run_tool backup "$lost" "$lost_backup"
expect_eq "$TOOL_STATUS" 0 "backup of a data directory that lost a blob: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::backup_to: release demo@1.0.0 not backed up: its blob '$lost/cas/blobs/${release_sha:0:2}/$release_sha' is missing from the data directory"
[ -f "$lost_backup/cas/blobs/${variant_sha:0:2}/$variant_sha" ] || fail "the variant blob was not backed up beside the lost one"

# A blob of the data directory that no longer matches its name stays out of the backup, said as a
# missing one is; a restore of that backup takes the release in without it, and says so.
rotten="$(new_dir)"
cp -a "$live/." "$rotten/"
rotten_blob="$rotten/cas/blobs/${release_sha:0:2}/$release_sha"
chmod u+w "$rotten_blob" && printf 'X' | dd of="$rotten_blob" bs=1 seek=100 conv=notrunc 2>/dev/null
rotten_backup="$(new_dir)/backup"
run_tool backup "$rotten" "$rotten_backup"
expect_eq "$TOOL_STATUS" 0 "backup of a data directory with a damaged blob: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::backup_to: release demo@1.0.0 not backed up: its blob '$rotten_blob' in the data directory does not match its name (damaged)"
[ ! -e "$rotten_backup/cas/blobs/${release_sha:0:2}/$release_sha" ] || fail "the damaged blob was backed up"
run_tool restore "$(new_dir)" "$rotten_backup"
expect_eq "$TOOL_STATUS" 0 "restore of a backup that left out a damaged blob: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::restore_from: release demo@1.0.0 restored without its blob '$release_sha': it is neither in the backup nor in the data directory"

damaged="$(new_dir)/backup"
cp -a "$backup" "$damaged"
rm -f "$damaged/cas/blobs/ff/$impostor" "$damaged/cas/blobs/${variant_sha:0:2}/$variant_sha"
altered="$damaged/cas/blobs/${release_sha:0:2}/$release_sha"
chmod u+w "$altered" && echo "altered" >>"$altered"
damaged_target="$(new_dir)"
run_tool restore "$damaged_target" "$damaged"
expect_eq "$TOOL_STATUS" 0 "restore from a damaged backup: $TOOL_ERR"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::restore_from: skipping '$altered': content does not match its name
registry_backup: warning: RegistryService::restore_from: release demo@1.0.0 restored without its blob '$release_sha': it is neither in the backup nor in the data directory
registry_backup: warning: RegistryService::restore_from: binary variant linux-x86_64 of demo@1.0.0 restored without its blob '$variant_sha': it is neither in the backup nor in the data directory"
if [ "$published" = yes ]; then
    start_registry "$damaged_target"
    for path in /api/v1/packages/demo/1.0.0/download /api/v1/packages/demo/1.0.0/binaries/linux-x86_64/download; do
        http GET "$path"
        expect_eq "$STATUS" 500 "download of $path restored without its blob: $BODY"
        expect_eq "$(echo "$BODY" | jq -r .error.code)" integrity_error "download of $path restored without its blob"
    done
    stop_registry
fi

# A restore whose document is renamed into place but whose directory cannot be flushed (strace fails
# every fsync of the data directory itself) is in force, and says so: exit status 3 with the cause. The
# next start serves the backup, and the document and the trail hold the restore's entry once, as
# "in_force_unconfirmed".
command -v strace >/dev/null || fail "strace is not installed"
source "$(dirname "$0")/publish_lib.sh"
start_registry "$live"
session_of admin backup-secret
http POST /api/v1/users -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF" \
    -d '{"username":"carol","password":"password3","role":"reader"}'
expect_eq "$STATUS" 201 "a user the backup does not have"
stop_registry
traced="$work/traced"
# LeakSanitizer cannot run under a tracer.
printf '#!/bin/sh\nASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec strace -f -qq -o /dev/null -P %q -e trace=fsync -e inject=fsync:error=EIO %q "$@"\n' \
    "$(realpath "$live")" "$TOOL" >"$traced"
chmod +x "$traced"
TOOL="$traced" run_tool restore "$live" "$backup"
expect_eq "$TOOL_STATUS" 3 "restore whose directory flush fails: $TOOL_ERR"
unflushed="FileSystem::replace_file: parent dir fsync failed after rename for '$live/metadata.v1.json' (errno=5: Input/output error)"
expect_eq "$TOOL_ERR" "registry_backup: warning: RegistryService::restore_from: skipping '$backup/cas/blobs/ff/$impostor': content does not match its name
registry_backup: warning: restore kept: the metadata document naming it is written, but a crash of the machine may undo it: $unflushed
registry_backup: restore in force, unconfirmed: $unflushed"
restore_entry() { jq -c 'select(.action == "registry.restore") | [.target, .outcome]' "$@"; }
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"carol","password":"password3"}'
expect_eq "$STATUS" 401 "the user that the restore took away, after a restart"
session_of admin backup-secret
http GET "/api/v1/audit?action=registry.restore" -b "qel_session=$COOKIE"
expect_eq "$(echo "$BODY" | jq -c '[.audits[] | [.target, .outcome]]')" "[[\"$backup\",\"in_force_unconfirmed\"]]" \
    "the restore in the served audit log"
expect_eq "$(restore_entry "$live/audit.jsonl")" "[\"$backup\",\"in_force_unconfirmed\"]" "the restore in the trail"
stop_registry
