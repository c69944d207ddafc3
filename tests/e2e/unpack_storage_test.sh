# An upload that the server cannot unpack, against the real binary: the failure is the server's, never
# the archive's. On a small tmpfs filled up, a compressed archive whose body fits but whose contents do
# not is answered 500 "stage_error" and audited "failed" (not 422 "invalid_archive" and "rejected"),
# and the same upload is published once there is room; with every no-replace rename failing with EIO
# (under strace), the unpacked tree cannot be put in place and the answer is the same. An archive
# that is bad stays 422 "invalid_archive", audited "rejected", on the full disk too. Skipped where
# mounting is not permitted.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret

strace -qq -o /dev/null true 2>/dev/null || fail "strace cannot trace here"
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
PUB="$(token_of alice '["read","publish"]')"
pub=(-H "Authorization: Bearer $PUB")
session_of admin admin-secret
admin_cookie="$COOKIE"

# tar_of NAME BYTES: $work/NAME.tar.gz, one file of BYTES zeros: a small body that unpacks to BYTES.
tar_of() {
    mkdir -p "$work/$1"
    head -c "$2" /dev/zero >"$work/$1/zeros"
    tar -C "$work" -czf "$work/$1.tar.gz" "$1"
}
# expect_servers_failure WHAT REASON: the last answer and the newest "package.publish" entry say that
# the server could not unpack the upload, for REASON (the system's text).
expect_servers_failure() {
    expect_error 500 stage_error "Registry: upload not unpacked for its check"
    http GET "/api/v1/audit?action=package.publish&limit=2000" -b "qel_session=$admin_cookie"
    expect_eq "$(echo "$BODY" | jq -c '.audits[-1] | [.target, .outcome, .detail]')" \
        "[\"$1\",\"failed\",\"Registry: upload not unpacked for its check: $2\"]" "the record of $1"
    staging_is_empty "$disk"
}

tar_of roomy 4194304
[ "$(stat -c %s "$work/roomy.tar.gz")" -lt 65536 ] || fail "the archive does not compress"
# Fill the disk, then free 1 MiB: room for the body and the saves, not for the 4 MiB unpacked.
dd if=/dev/zero of="$disk/filler" bs=64k 2>/dev/null || true
truncate -s -1M "$disk/filler"
http PUT /api/v1/packages/roomy/1.0.0 --data-binary @"$work/roomy.tar.gz" "${pub[@]}"
expect_servers_failure roomy@1.0.0 "No space left on device"
# On the same full disk, an archive that is bad is still the client's fault.
printf 'no archive at all' >"$work/junk"
http PUT /api/v1/packages/roomy/1.0.0 --data-binary @"$work/junk" "${pub[@]}"
expect_eq "$STATUS" 422 "junk: $BODY"
expect_eq "$(echo "$BODY" | jq -r .error.code)" invalid_archive "junk"
http GET "/api/v1/audit?action=package.publish&limit=2000" -b "qel_session=$admin_cookie"
expect_eq "$(echo "$BODY" | jq -r '.audits[-1].outcome')" rejected "the record of the junk"
http GET /api/v1/packages/roomy
expect_eq "$STATUS" 404 "nothing published on the full disk"

# With room again, the same upload is published.
rm -f "$disk/filler"
http PUT /api/v1/packages/roomy/1.0.0 --data-binary @"$work/roomy.tar.gz" "${pub[@]}"
expect_eq "$STATUS" 201 "the same upload with room: $BODY"
curl -fsS -o "$work/got" "$BASE/api/v1/packages/roomy/1.0.0/download" || fail "download"
cmp -s "$work/got" "$work/roomy.tar.gz" || fail "the download differs from the upload"
stop_registry

# Every no-replace rename fails with EIO: the unpacked tree is the first thing a publish renames so.
cat >"$work/traced" <<SH
#!/bin/sh
exec strace -f -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:error=EIO "$BIN" "\$@"
SH
chmod +x "$work/traced"
BIN="$work/traced" start_registry "$disk"
session_of admin admin-secret
admin_cookie="$COOKIE"
tar_of small 4096
http PUT /api/v1/packages/roomy/1.0.1 --data-binary @"$work/small.tar.gz" "${pub[@]}"
expect_servers_failure roomy@1.0.1 "Input/output error"
registry_pid="$(pgrep -P "$PID")"
[ -n "$registry_pid" ] || fail "no registry under strace"
kill -TERM "$registry_pid"
wait "$PID" 2>/dev/null || true

start_registry "$disk"
http PUT /api/v1/packages/roomy/1.0.1 --data-binary @"$work/small.tar.gz" "${pub[@]}"
expect_eq "$STATUS" 201 "the same upload without the fault: $BODY"
# The trail holds each failure as the answers said.
expect_eq "$(grep -c '"action":"package.publish","target":"roomy@1.0.[01]","outcome":"failed"' "$disk/audit.jsonl")" 2 \
    "failures in the trail"
stop_registry
echo "unpack storage: ok"
