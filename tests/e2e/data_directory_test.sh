# A new data directory: layout, bootstrap administrator, the empty document, restarts.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=bootstrap-secret-7 start_registry "$dir"
# The password is read, then wiped from the process's own environment block, not just unset.
environ="$(tr '\0' '\n' </proc/"$PID"/environ)"
! grep -q 'bootstrap-secret-7' <<<"$environ" || fail "the password is still in /proc/$PID/environ"
expect_eq "$(cat "$dir.err")" "" "stderr of a first start with a password"
for path in cas/blobs action-cache/blobs action-cache/actions; do [ -d "$dir/$path" ] || fail "missing $path"; done
[ -f "$dir/metadata.v1.json" ] || fail "no metadata document"
[ -f "$dir/registry.lock" ] || fail "no lock file"
jq -e '.users | length == 1' "$dir/metadata.v1.json" >/dev/null || fail "one user expected"
jq -e '.users[0] | .username == "admin" and .role == "admin" and .active == true
       and (.salt | test("^[0-9a-f]{32}$")) and (.password_hash | test("^[0-9a-f]{64}$"))
       and (keys_unsorted == ["username","role","salt","password_hash","active"])' \
    "$dir/metadata.v1.json" >/dev/null || fail "admin record: $(cat "$dir/metadata.v1.json")"
jq -e '.audits == []' "$dir/metadata.v1.json" >/dev/null || fail "audits"
stop_registry TERM

# Another variable name is honoured.
other="$(new_dir)"
OTHER=secret start_registry "$other" --admin-password-env OTHER
jq -e '.users[0].username == "admin"' "$other/metadata.v1.json" >/dev/null || fail "OTHER not read"
stop_registry INT

# Without a password the document is exactly the empty registry; a restart leaves it byte-identical.
empty="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD= start_registry "$empty"
stop_registry
expect_eq "$(cat "$empty.err")" "qel-registry: initialised '$empty' without an administrator (QEL_REGISTRY_ADMIN_PASSWORD was unset or empty); to start over, stop the registry, delete that directory and start again with QEL_REGISTRY_ADMIN_PASSWORD set" "stderr without a password"
expected='{"schema_version":1,"users":[],"tokens":[],"packages":[],"audits":[]}'
expect_eq "$(cat "$empty/metadata.v1.json")" "$expected"
expect_eq "$(wc -c <"$empty/metadata.v1.json" | tr -d ' ')" 70
cp "$dir/metadata.v1.json" "$dir.before"
E2E_DIRS+=("$dir.before")
QEL_REGISTRY_ADMIN_PASSWORD=another start_registry "$dir"
stop_registry
expect_eq "$(cat "$dir.err")" "qel-registry: QEL_REGISTRY_ADMIN_PASSWORD was ignored: '$dir' already exists, and the administrator password is only set when a data directory is created" "stderr of a restart with a password"
cmp -s "$dir/metadata.v1.json" "$dir.before" || fail "restart changed the document"

# The data directory is private to the registry's user: created 0700, the document written 0600 (it
# holds password and token digests); a directory that others may enter is warned about at start-up.
private="$(new_dir)/data"
QEL_REGISTRY_ADMIN_PASSWORD=secret1 start_registry "$private"
expect_eq "$(stat -c %a "$private")" 700 "new data directory mode"
expect_eq "$(stat -c %a "$private/metadata.v1.json")" 600 "metadata document mode"
grep -q warning "$private.err" && fail "warning for a private data directory: $(cat "$private.err")"
stop_registry
chmod 755 "$private"
start_registry "$private"
grep -qx "qel-registry: warning: data directory '$private' has mode 0755: .*" "$private.err" ||
    fail "no warning for a 0755 data directory: $(cat "$private.err")"
stop_registry
# The key that signs device cookies is as secret: one that others may read is kept, and warned about.
chmod 700 "$private"
chmod 644 "$private/device-cookie.key"
start_registry "$private"
grep -qx "qel-registry: warning: device cookie key '$private/device-cookie.key' has mode 0644: .*" "$private.err" ||
    fail "no warning for a 0644 device cookie key: $(cat "$private.err")"
stop_registry
