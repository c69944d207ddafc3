# Every member of a damaged metadata document, on a document built through the API: damaged owners
# let no publisher manage a package until an administrator names an owner, a token's expiry lost is
# taken as past, a member renamed is named and kept in the copy, a size out of its range blocks no
# publish, damage that leaves no administrator, frees a published name or merges two records refuses
# the start, and starts on one damaged document keep one copy of it.
source "$(dirname "$0")/lib.sh"
export QEL_REGISTRY_ADMIN_PASSWORD=members-secret

sha() { sha256sum "$1" | cut -d' ' -f1; }
kept_copies() { find "$1" -maxdepth 1 -name 'metadata.v1.json.damaged-*'; }

live="$(new_dir)"
work="$(new_dir)"
start_registry "$live"
http POST /api/v1/auth/login -d '{"username":"admin","password":"members-secret"}' -c "$work/admin.cookies"
expect_eq "$STATUS" 200 "admin login"
csrf="$(echo "$BODY" | jq -r .csrf_token)"
admin=(-b "$work/admin.cookies" -H "x-csrf-token: $csrf")
# token USER ROLE: makes USER and prints a token of its with read and publish.
token() {
    http POST /api/v1/users "${admin[@]}" -d "{\"username\":\"$1\",\"password\":\"pw-$1-0123456789\",\"role\":\"$2\"}"
    case "$STATUS" in 200 | 201) ;; *) fail "user $1: $STATUS $BODY" ;; esac
    http POST /api/v1/auth/login -d "{\"username\":\"$1\",\"password\":\"pw-$1-0123456789\"}" -c "$work/$1.cookies"
    local user_csrf
    user_csrf="$(echo "$BODY" | jq -r .csrf_token)"
    http POST /api/v1/tokens -b "$work/$1.cookies" -H "x-csrf-token: $user_csrf" \
        -d '{"label":"ci","scopes":["read","publish"]}'
    expect_eq "$STATUS" 201 "token of $1"
    echo "$BODY" | jq -r .token
}
pat="$(token pat publisher)"
quinn="$(token quinn publisher)"
mkdir -p "$work/src" && echo 'int main() { return 0; }' >"$work/src/main.c"
tar -C "$work" -cf "$work/release.tar" src
release_sha="$(sha "$work/release.tar")"
# publish TOKEN NAME VERSION [HEADERS...]
publish() {
    local who="$1" name="$2" version="$3"
    shift 3
    http PUT "/api/v1/packages/$name/$version" -H "authorization: Bearer $who" -H "x-content-sha256: $release_sha" \
        "$@" --data-binary "@$work/release.tar"
}
signature="$(printf 'ab%.0s' {1..64})"
key="$(printf 'cd%.0s' {1..32})"
publish "$pat" secret 1.0.0 -H "x-package-private: true" -H "x-package-signature: $signature" \
    -H "x-package-public-key: $key"
expect_eq "$STATUS" 201 "signed private release"
http POST /api/v1/packages/secret/1.0.0/yank -H "authorization: Bearer $pat" -d '{"yanked":true}'
expect_eq "$STATUS" 200 "yank"
stop_registry
cp "$live/metadata.v1.json" "$work/whole.json"

# damage FROM TO: the whole document with the first FROM replaced by TO, and no copies of earlier runs.
damage() {
    python3 -c 'import sys; t = open(sys.argv[1]).read(); assert sys.argv[2] in t, sys.argv[2]
open(sys.argv[4], "w").write(t.replace(sys.argv[2], sys.argv[3], 1))' "$work/whole.json" "$1" "$2" "$live/metadata.v1.json"
    chmod 600 "$live/metadata.v1.json"
    find "$live" -maxdepth 1 -name 'metadata.v1.json.damaged-*' -delete
    cp "$live/metadata.v1.json" "$work/damaged.json"
}
# edit PYTHON: the whole document as `d`, changed by the statements PYTHON, written compact.
edit() {
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
exec(sys.argv[2])
open(sys.argv[3], "w").write(json.dumps(d, separators=(",", ":"), ensure_ascii=False) + "\n")' \
        "$work/whole.json" "$1" "$live/metadata.v1.json"
    chmod 600 "$live/metadata.v1.json"
    find "$live" -maxdepth 1 -name 'metadata.v1.json.damaged-*' -delete
    cp "$live/metadata.v1.json" "$work/damaged.json"
}
expect_warning() {
    grep -qxF "qel-registry: warning: registry metadata '$live/metadata.v1.json': $1" "$live.err" ||
        fail "no warning '$1': $(cat "$live.err")"
}
expect_one_copy() {
    local kept
    kept="$(kept_copies "$live")"
    [ "$(echo "$kept" | grep -c .)" -eq 1 ] || fail "kept copies: '$kept'"
    cmp -s "$kept" "$work/damaged.json" || fail "the copy is not the document as read"
}

# The owners of a private package renamed by one byte: a publisher who owns nothing can neither make
# it public, un-yank it, make itself an owner nor publish to it; an administrator names an owner, and
# that owner manages it again.
for shape in '"own#rs":["pat"]' '"owners":"pat"' '"owners":[7]'; do
    damage '"owners":["pat"]' "$shape"
    start_registry "$live"
    expect_one_copy
    grep -qF 'taken as unknown: only an administrator manages it until one names an owner' "$live.err" ||
        fail "owners $shape not said: $(cat "$live.err")"
    quinn_auth=(-H "authorization: Bearer $quinn")
    http PATCH /api/v1/packages/secret "${quinn_auth[@]}" -d '{"private":false}'
    expect_eq "$STATUS" 403 "making it public, owners $shape"
    http POST /api/v1/packages/secret/1.0.0/yank "${quinn_auth[@]}" -d '{"yanked":false}'
    expect_eq "$STATUS" 403 "un-yanking, owners $shape"
    http PUT /api/v1/packages/secret/owners/quinn "${quinn_auth[@]}"
    expect_eq "$STATUS" 403 "adding itself as owner, owners $shape"
    publish "$quinn" secret 2.0.0
    expect_eq "$STATUS" 403 "publishing, owners $shape"
    http GET /api/v1/packages/secret -H "authorization: Bearer $pat"
    expect_eq "$(echo "$BODY" | jq -c '[.is_private, .owners, .owners_unknown]')" '[true,[],true]' "the package, owners $shape"
    http GET /api/v1/packages/secret/owners -H "authorization: Bearer $pat"
    expect_eq "$(echo "$BODY" | jq -c '[.owners, .owners_unknown]')" '[[],true]' "the owners, owners $shape"
    stop_registry
    # Saved unknown, it stays so at the next start, said, with nothing more to keep.
    rm -f "$(kept_copies "$live")"
    start_registry "$live"
    http POST /api/v1/auth/login -d '{"username":"admin","password":"members-secret"}'  # a login saves
    stop_registry
    jq -e '.packages[0].owners == null' "$live/metadata.v1.json" >/dev/null || fail "owners saved as $(jq -c '.packages[0].owners' "$live/metadata.v1.json")"
    start_registry "$live"
    expect_warning '1 package ("secret"): member "owners" is null: its owners were lost to a damaged document, so only an administrator manages it until one names an owner'
    [ -z "$(kept_copies "$live")" ] || fail "owners saved unknown lose nothing, yet a copy was kept"
    http PUT /api/v1/packages/secret/owners/quinn "${quinn_auth[@]}"
    expect_eq "$STATUS" 403 "adding itself as owner after a restart"
    http POST /api/v1/auth/login -d '{"username":"admin","password":"members-secret"}' -c "$work/admin.cookies"
    csrf="$(echo "$BODY" | jq -r .csrf_token)"
    admin=(-b "$work/admin.cookies" -H "x-csrf-token: $csrf")
    http PUT /api/v1/packages/secret/owners/pat "${admin[@]}"
    expect_eq "$STATUS" 200 "an administrator names an owner"
    http PATCH /api/v1/packages/secret -H "authorization: Bearer $pat" -d '{"description":"mended"}'
    expect_eq "$STATUS" 200 "the named owner manages it"
    stop_registry
done

# An explicit empty owner list stays the ownerless package that every publisher manages.
damage '"owners":["pat"]' '"owners":[]'
start_registry "$live"
[ -z "$(kept_copies "$live")" ] || fail "an empty owner list is no damage"
http PATCH /api/v1/packages/secret -H "authorization: Bearer $quinn" -d '{"description":"anyone"}'
expect_eq "$STATUS" 200 "a publisher manages an ownerless package"
stop_registry

# A token whose expiry is lost is taken as expired, as one past its expiry is.
quinn_id="$(jq -r '.tokens[] | select(.username == "quinn") | .token_id' "$work/whole.json")"
for shape in past renamed deleted negative negative-zero; do
    edit "t = next(t for t in d['tokens'] if t['token_id'] == '$quinn_id')
if '$shape' == 'past': t['expires_epoch'] = 1
elif '$shape' == 'renamed': t['expires_epocx'] = t.pop('expires_epoch')
elif '$shape' == 'negative': t['expires_epoch'] = -1
elif '$shape' == 'negative-zero': t['expires_epoch'] = 4242424242
else: del t['expires_epoch']"
    # -0 reads as 0, "never", to a parser: written by hand, as no save writes it.
    sed -i 's/"expires_epoch":4242424242/"expires_epoch":-0/' "$live/metadata.v1.json"
    start_registry "$live"
    http GET /api/v1/auth/me -H "authorization: Bearer $quinn"
    expect_eq "$STATUS" 401 "a token whose expiry is $shape"
    [ "$shape" != negative ] ||
        expect_warning "1 token (\"$quinn_id\"): member \"expires_epoch\" is not a whole number from 0: taken as already past"
    http GET /api/v1/auth/me -H "authorization: Bearer $pat"
    expect_eq "$STATUS" 200 "a token left whole"
    stop_registry
done
expect_warning "1 token (\"$quinn_id\"): member \"expires_epoch\" is written -0, which is no time: taken as already past"

# A token whose user is lost belongs to nobody, not to a user of the empty name (an administrator here).
edit "d['users'].append(dict(next(u for u in d['users'] if u['username'] == 'admin'), username=''))
del next(t for t in d['tokens'] if t['token_id'] == '$quinn_id')['username']"
start_registry "$live"
http GET /api/v1/users -H "authorization: Bearer $quinn"
expect_eq "$STATUS" 401 "a token whose user is lost"
expect_warning "1 token (\"$quinn_id\"): member \"username\" is missing: taken as \"\", and the token as revoked"
stop_registry

# A signed release's signature renamed by one byte: named, and kept in the copy.
damage '"signature":"' '"signaturf":"'
start_registry "$live"
expect_warning '1 release ("secret@1.0.0"): member "signaturf" is not one the registry writes: dropped'
expect_one_copy
jq -e '.packages[0].releases[0].signaturf | length == 128' "$(kept_copies "$live")" >/dev/null ||
    fail "the copy lost the signature"
stop_registry

# A size out of its range: taken as the blob's own, so the quota blocks no publish.
damage "\"size_bytes\":$(stat -c %s "$work/release.tar")" '"size_bytes":-1'
start_registry "$live"
expect_warning '1 release ("secret@1.0.0"): member "size_bytes" is not a whole number from 0 to 18446744073709551615: taken as the size of its blob (0 without one)'
publish "$pat" other 1.0.0
expect_eq "$STATUS" 201 "a publish after a size of -1"
stop_registry
jq -e ".packages[] | select(.name == \"secret\") | .releases[0].size_bytes == $(stat -c %s "$work/release.tar")" \
    "$live/metadata.v1.json" >/dev/null || fail "the size saved: $(jq -c .packages "$live/metadata.v1.json")"

# An audit entry's number renamed: named, and kept in the copy.
damage '"sequence":' '"sequencf":'
start_registry "$live"
expect_warning '1 audit entry ("entry 1"): member "sequencf" is not one the registry writes: dropped'
expect_one_copy
stop_registry

# Damage that leaves no active administrator refuses the start, naming the member, and leaves the
# directory as it was.
for shape in role users record; do
    case "$shape" in
        role) damage '"role":"admin"' '"role":"admim"' ;;
        users) damage '"users":[' '"userz":[' ;;
        record) edit "d['users'] = [json.dumps(u) if u['username'] == 'admin' else u for u in d['users']]" ;;
    esac
    listed="$(find "$live" -printf '%P %s %T@\n' | sort)"
    status=0
    timeout 60 "$BIN" --data-dir "$live" --port 0 >/dev/null 2>"$work/refused.err" || status=$?
    expect_eq "$status" 1 "start with the administrator's $shape damaged"
    grep -q '^qel-registry: failed opening registry: .*; no active administrator would be left' "$work/refused.err" ||
        fail "refusal ($shape): $(cat "$work/refused.err")"
    case "$shape" in
        role) grep -qF 'user "admin": member "role" is not "reader", "publisher" or "admin": taken as reader' "$work/refused.err" ;;
        users) grep -qF 'member "users" is missing or not an array' "$work/refused.err" ;;
        record) grep -qF '1 of "users" not objects' "$work/refused.err" ;;
    esac || fail "refusal ($shape) names no member: $(cat "$work/refused.err")"
    expect_eq "$(find "$live" -printf '%P %s %T@\n' | sort)" "$listed" "the directory after a refused start ($shape)"
done

# Damage that would free a published name, version or variant id, or merge two records under one name,
# refuses the start, naming the places, and leaves the directory as it was: otherwise quinn, who owns
# nothing, could publish other bytes as secret@1.0.0, a public copy would serve the private package to
# anyone, and a revoked token's copy would let it in again.
first_token="$(jq -r '.tokens[0].token_id' "$work/whole.json")"
for shape in name version releases record package token; do
    case "$shape" in
        name) damage '"name":"secret"' '"nam#":"secret"'
            message='package 1 of "packages": member "name" is missing; its package name would be freed' ;;
        version) damage '"version":"1.0.0"' '"version":1'
            message='release 1 of "releases" of package "secret": member "version" is not a string; its version would be freed' ;;
        releases) damage '"releases":[' '"releasez":['
            message='package 1 of "packages" ("secret"): member "releases" is missing; every release it held would be freed' ;;
        record) edit "d['packages'] = [json.dumps(p) for p in d['packages']]"
            message='package 1 of "packages" is not an object; its package name would be freed' ;;
        package) edit "d['packages'].append(dict(d['packages'][0], is_private=False, owners=[]))"
            message='package 2 of "packages" has the "name" "secret" of package 1; the two would merge into one' ;;
        token) edit "t = d['tokens'][0]; d['tokens'].append(dict(t)); t['revoked'] = True"
            message="token 3 of \"tokens\" has the \"token_id\" \"$first_token\" of token 1; the two would merge into one" ;;
    esac
    listed="$(find "$live" -printf '%P %s %T@\n' | sort)"
    status=0
    timeout 60 "$BIN" --data-dir "$live" --port 0 >/dev/null 2>"$work/refused.err" || status=$?
    expect_eq "$status" 1 "start with $shape damaged"
    grep -qF "qel-registry: failed opening registry: " "$work/refused.err" && grep -qF "registry metadata: $message" "$work/refused.err" ||
        fail "refusal ($shape): $(cat "$work/refused.err")"
    expect_eq "$(find "$live" -printf '%P %s %T@\n' | sort)" "$listed" "the directory after a refused start ($shape)"
done

# Four starts on one damaged document keep one copy of it.
damage '"description":"' '"descriptiom":"'
for _ in 1 2 3 4; do
    start_registry "$live"
    stop_registry
done
expect_one_copy
