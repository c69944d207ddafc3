# After a kill -9, the temporary names that only a running registry makes (the document's replacement
# sibling, upload staging directories, blob copies in progress) are removed at the next start, each
# said on standard error; every other file in the data directory stays.
source "$(dirname "$0")/lib.sh"

dir="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$dir"
kill -KILL "$PID"
wait "$PID" 2>/dev/null || true

blob="ab$(printf '1%.0s' {1..62})"
leftovers=(
    ".metadata.v1.json.zarn_tmp_0123456789abcdef"
    "tmp/qel_reg_probe_0123456789abcdef"
    "tmp/qel_reg_binary_fedcba9876543210"
    "cas/blobs/ab/.$blob.zarn_cp_00000000000000ff"
)
kept=(
    "notes.txt"
    ".metadata.v1.json.zarn_tmp_draft"
    "tmp/my-upload.tar"
    "tmp/qel_reg_probe_notes"
    "cas/blobs/ab/$blob"
)
mkdir -p "$dir/tmp/qel_reg_probe_0123456789abcdef/extracted" "$dir/tmp/qel_reg_binary_fedcba9876543210" "$dir/cas/blobs/ab"
head -c 1048576 /dev/zero >"$dir/tmp/qel_reg_probe_0123456789abcdef/upload.tar"
echo 'int main() {}' >"$dir/tmp/qel_reg_probe_0123456789abcdef/extracted/main.c"
echo '{"schema_version":1' >"$dir/.metadata.v1.json.zarn_tmp_0123456789abcdef"
echo partial >"$dir/cas/blobs/ab/.$blob.zarn_cp_00000000000000ff"
for name in "${kept[@]}"; do echo keep >"$dir/$name"; done

start_registry "$dir"
expected="$(for name in "${leftovers[@]}"; do
    echo "qel-registry: removed '$dir/$name' left by an interrupted run"
done | sort)"
expect_eq "$(grep '^qel-registry: removed ' "$dir.err" | sort)" "$expected" "what the start said it removed"
for name in "${leftovers[@]}"; do [ ! -e "$dir/$name" ] || fail "$name is still there"; done
for name in "${kept[@]}"; do expect_eq "$(cat "$dir/$name")" keep "$name"; done
http GET /api/v1/health
expect_eq "$STATUS" 200
stop_registry

# A start with nothing left over says nothing about it.
start_registry "$dir"
grep -q '^qel-registry: removed ' "$dir.err" && fail "a clean start reported removals: $(cat "$dir.err")"
stop_registry

# Nothing inside the data directory is reached through a link: a linked tmp or store shard refuses the
# start, naming it, and what the link points at stays untouched (its staging-named directory included).
elsewhere="$(new_dir)"
mkdir -p "$elsewhere/qel_reg_probe_0123456789abcdef"
echo precious >"$elsewhere/qel_reg_probe_0123456789abcdef/upload.tar"
expect_refused_link() {
    local link="$1" status=0 err
    err="$(timeout 20 "$BIN" --data-dir "$dir" --port 0 2>&1 >/dev/null)" || status=$?
    expect_eq "$status" 1 "start with a linked $link"
    expect_eq "$err" "qel-registry: failed opening registry: RegistryService::open: cannot use data directory '$dir'; caused by: Registry: '$dir/$link' is a symbolic link; no link inside the data directory is followed: make it a real directory"
    expect_eq "$(cat "$elsewhere/qel_reg_probe_0123456789abcdef/upload.tar")" precious "the link's target after a refused start"
}
rm -rf "$dir/tmp"
ln -s "$elsewhere" "$dir/tmp"
expect_refused_link tmp
rm "$dir/tmp"
ln -s "$elsewhere" "$dir/cas/blobs/cd"
expect_refused_link cas/blobs/cd
rm "$dir/cas/blobs/cd"

# While running, staging refuses a tmp that became a link: the upload answers 500 and stages nothing there.
source "$(dirname "$0")/publish_lib.sh"
running="$(new_dir)"
QEL_REGISTRY_ADMIN_PASSWORD=admin-secret start_registry "$running"
session_of admin admin-secret
mkdir -p "$running.pkg/linked"
E2E_DIRS+=("$running.pkg")
echo hello >"$running.pkg/linked/README"
tar -C "$running.pkg" -cf "$running.pkg/linked.tar" linked
rm -rf "$running/tmp"
ln -s "$elsewhere" "$running/tmp"
http PUT /api/v1/packages/linked/1.0.0 --data-binary @"$running.pkg/linked.tar" -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF"
expect_eq "$STATUS" 500 "upload with a linked tmp: $BODY"
expect_eq "$(jq -r .error.code <<<"$BODY")" stage_error
expect_eq "$(ls -A "$elsewhere")" qel_reg_probe_0123456789abcdef "the link's target after a refused upload"
expect_eq "$(cat "$elsewhere/qel_reg_probe_0123456789abcdef/upload.tar")" precious
rm "$running/tmp"
http PUT /api/v1/packages/linked/1.0.0 --data-binary @"$running.pkg/linked.tar" -b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF"
expect_eq "$STATUS" 201 "upload once tmp is a directory again: $BODY"
stop_registry
