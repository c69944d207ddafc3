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
