# Fault case: kill -9 during CAS PUT and result writes leaves no partial object, and kill -9 in the
# middle of a restore leaves a data directory that opens. Bounded rounds with varied kill delays.
source "$(dirname "$0")/lib.sh"
TOOL="$(dirname "$BIN")/registry_backup"
export QEL_REGISTRY_ADMIN_PASSWORD=fault-secret

# Every object file (not the writers' dot-named temporaries) is whole: a blob hashes to its name,
# a record parses as JSON.
check_objects() {
    local data="$1" file name
    while IFS= read -r file; do
        name="$(basename "$file")"
        case "$name" in .*) continue ;; esac
        if [[ "$file" == */action-cache/blobs/* ]]; then
            expect_eq "$(sha256sum "$file" | cut -d' ' -f1)" "$name" "partial blob $file"
        else
            jq -e . "$file" >/dev/null 2>&1 || fail "partial record $file"
        fi
    done < <(find "$data/action-cache" -type f)
}

kill_hard() {
    kill -KILL "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
}

data="$(new_dir)"
work="$(new_dir)"
start_registry "$data"
http POST /api/v1/auth/login -d '{"username":"admin","password":"fault-secret"}' -c "$work/cookies"
csrf="$(echo "$BODY" | jq -r .csrf_token)"
http POST /api/v1/tokens -b "$work/cookies" -H "x-csrf-token: $csrf" -d '{"label":"f","scopes":["read","publish"]}'
token="$(echo "$BODY" | jq -r .token)"
auth=(-H "authorization: Bearer $token")

# Large records make the result write long enough to be interrupted.
big_record() { printf '{"lease_token":"%s","record":{"action_key":"%s","pad":"%s"}}' "$1" "$2" "$(head -c 8000000 /dev/zero | tr '\0' 'x')"; }

for round in 1 2 3; do
    head -c $((24 * 1024 * 1024)) /dev/urandom >"$work/blob"
    key="$(sha256sum "$work/blob" | cut -d' ' -f1)"
    curl -s -o /dev/null "${auth[@]}" -X PUT --data-binary "@$work/blob" "$BASE/api/v1/cas/blobs/$key" &
    curl_pid=$!
    sleep "0.$((round * 17))"
    kill_hard
    wait "$curl_pid" 2>/dev/null || true
    check_objects "$data"
    start_registry "$data"

    action="$(printf '%064x' "$round")"
    http PUT "/api/v1/cas/actions/$action" "${auth[@]}" --data-binary '{"first":true}'
    http POST /api/v1/actions/lease "${auth[@]}" -d "{\"action_key\":\"$action\"}"
    lease_token="$(echo "$BODY" | jq -r .lease_token)"
    big_record "$lease_token" "$action" >"$work/result"
    curl -s -o /dev/null "${auth[@]}" --data-binary "@$work/result" "$BASE/api/v1/actions/$action/result" &
    curl_pid=$!
    sleep "0.$((round * 13))"
    kill_hard
    wait "$curl_pid" 2>/dev/null || true
    check_objects "$data"
    start_registry "$data"
done
stop_registry
echo "writers' temporaries left by the kills: $(find "$data/action-cache" -name '.*zarn_tmp_*' | wc -l)"

# A restore killed part-way: the directory opens, with the old or the new document.
source_dir="$(new_dir)"
for i in $(seq 1 200); do
    printf 'release %d' "$i" >"$work/r"
    digest="$(sha256sum "$work/r" | cut -d' ' -f1)"
    mkdir -p "$source_dir/cas/blobs/${digest:0:2}"
    cp "$work/r" "$source_dir/cas/blobs/${digest:0:2}/$digest"
done
cp "$data/metadata.v1.json" "$source_dir/metadata.v1.json"
for round in 1 2 3; do
    target="$(new_dir)"
    start_registry "$target"
    stop_registry
    "$TOOL" restore "$target" "$source_dir" &
    tool_pid=$!
    sleep "0.$((round * 2))"
    kill -KILL "$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
    jq -e . "$target/metadata.v1.json" >/dev/null || fail "document broken by a killed restore"
    while IFS= read -r file; do
        expect_eq "$(sha256sum "$file" | cut -d' ' -f1)" "$(basename "$file")" "partial imported blob"
    done < <(find "$target/cas/blobs" -type f ! -name '.*')
    start_registry "$target"
    http GET /api/v1/health
    expect_eq "$STATUS" 200 "registry on a directory whose restore was killed"
    stop_registry
done
