# Static assets, the package catalogue and the administration routes over curl, on a registry whose
# packages are written into its document by hand between two starts.
source "$(dirname "$0")/lib.sh"

# headers_of PATH [curl args...]: the response head of a GET.
headers_of() {
    local path="$1"
    shift
    curl -s --path-as-is -o /dev/null -D - "$@" "$BASE$path" | tr -d '\r'
}

# token_for USER PASSWORD SCOPES_JSON: a new API token minted through a session.
token_for() {
    local headers cookie csrf
    headers="$(mktemp)"
    csrf="$(curl -s -D "$headers" -X POST "$BASE/api/v1/auth/login" -d "{\"username\":\"$1\",\"password\":\"$2\"}" |
        jq -r .csrf_token)"
    cookie="$(sed -n 's/^Set-Cookie: qel_session=\([0-9a-f]*\);.*$/\1/p' "$headers")"
    rm -f "$headers"
    curl -s -X POST "$BASE/api/v1/tokens" -H "Cookie: qel_session=$cookie" -H "x-csrf-token: $csrf" \
        -d "{\"scopes\":$3}" | jq -r .token
}

export QEL_REGISTRY_ADMIN_PASSWORD=admin-secret
dir="$(new_dir)"
web="$(new_dir)"
outside="$(new_dir)"
echo '<html>index</html>' >"$web/index.html"
echo 'app' >"$web/app.js"
echo 'upper' >"$web/App.JS"
mkdir "$web/sub"
echo 'outside' >"$outside/secret"
ln -s "$outside/secret" "$web/out"

# --- First start: users and tokens through the API. ---
start_registry "$dir" --web-root "$web"
ADMIN="$(token_for admin admin-secret '["admin","read","publish"]')"
for user in alice:publisher bob:reader; do
    http POST /api/v1/users -H "Authorization: Bearer $ADMIN" \
        -d "{\"username\":\"${user%%:*}\",\"password\":\"password1\",\"role\":\"${user##*:}\"}"
    expect_eq "$STATUS" 201 "creating $user: $BODY"
done
ALICE="$(token_for alice password1 '["read","publish"]')"
BOB="$(token_for bob password1 '["read"]')"
BOB_NONE="$(token_for bob password1 '[]')"
stop_registry

# --- Packages written into the document by hand. ---
d1="$(printf 'demo-1.9.0' | sha256sum | cut -c1-64)"
d2="$(printf 'demo-1.10.0' | sha256sum | cut -c1-64)"
d3="$(printf 'demo-bin' | sha256sum | cut -c1-64)"
jq -c --arg d1 "$d1" --arg d2 "$d2" --arg d3 "$d3" '.packages = [
  {name:"demo",description:"demo package",is_private:false,owners:["alice"],releases:[
    {version:"1.10.0",sha256:$d2,size_bytes:200,yanked:false,publisher:"alice",published_epoch:1,binaries:[
      {variant_id:"linux-x86_64",sha256:$d3,size_bytes:40,yanked:false,signature:"",public_key:"",publisher:"alice",published_epoch:1}]},
    {version:"1.9.0",sha256:$d1,size_bytes:100,yanked:false,publisher:"alice",published_epoch:1,binaries:[]}]},
  {name:"secret",description:"hidden",is_private:true,owners:["alice"],releases:[]},
  {name:"zlib",description:"compression library",is_private:false,owners:["alice"],releases:[
    {version:"1.0.0",sha256:$d1,size_bytes:100,yanked:false,publisher:"alice",published_epoch:1,binaries:[]}]}]' \
    "$dir/metadata.v1.json" >"$dir/metadata.new" && mv "$dir/metadata.new" "$dir/metadata.v1.json"
start_registry "$dir" --web-root "$web"

# 1. Static assets.
head="$(headers_of /)"
echo "$head" | grep -q '^HTTP/1.1 200 ' || fail "/: $head"
echo "$head" | grep -qx 'Content-Type: text/html; charset=utf-8' || fail "/ type: $head"
echo "$head" | grep -qx "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'" ||
    fail "/ policy: $head"
headers_of /app.js | grep -qx 'Content-Type: application/javascript; charset=utf-8' || fail "/app.js type"
headers_of /App.JS | grep -qx 'Content-Type: application/octet-stream' || fail "/App.JS type"
http GET /
expect_eq "$BODY" '<html>index</html>'
for path in /../secret /a..b; do
    http GET "$path"
    expect_error 403 forbidden "invalid static asset path"
done
http GET /out
expect_error 403 forbidden "path escape rejected"
for path in /sub/ /api /missing; do
    http GET "$path"
    expect_error 404 not_found "asset not found"
done

# 2. Package list.
http GET '/api/v1/packages?q=zl&limit=1'
expect_eq "$BODY" '{"packages":[{"name":"zlib","description":"compression library","is_private":false,"release_count":1}],"total":1,"limit":1,"offset":0}'
http GET '/api/v1/packages?q=ZL'
expect_eq "$(echo "$BODY" | jq -c '[.packages, .total]')" '[[],0]'
for limit in 501 -1 ''; do
    http GET "/api/v1/packages?limit=$limit"
    expect_error 400 invalid_limit "limit must be an integer in [0, 500]"
done
http GET '/api/v1/packages?offset=1000001'
expect_error 400 invalid_offset "offset must be a non-negative integer"
http GET /api/v1/packages
expect_eq "$(echo "$BODY" | jq -c '[.packages[].name]')" '["demo","zlib"]'
http GET /api/v1/packages -H "Authorization: Bearer $ADMIN"
expect_eq "$(echo "$BODY" | jq -c '[.packages[].name]')" '["demo","secret","zlib"]'

# 3. Package detail.
http GET /api/v1/packages/demo
expect_eq "$(echo "$BODY" | jq -c '[.releases[].version]')" '["1.10.0","1.9.0"]'
expect_eq "$(echo "$BODY" | jq -c '.releases[0].binaries[0] | [.signature, .public_key]')" '["",""]'
http GET /api/v1/packages/secret
expect_error 401 forbidden "private package requires authorization"
http GET /api/v1/packages/secret -H "Authorization: Bearer $BOB_NONE"
expect_error 403 forbidden "private package requires authorization"

# 4. Package update.
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '{"description":"x","private":true}'
expect_eq "$STATUS" 200
expect_eq "$BODY" '{"name":"demo","description":"x","is_private":true}'
expect_eq "$(jq -c '.packages[] | select(.name == "demo") | [.description, .is_private]' "$dir/metadata.v1.json")" '["x",true]'
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '{}'
expect_error 400 invalid_request "no updatable fields (description, private)"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '[]'
expect_error 400 invalid_request "PATCH body must be a JSON object"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d "{\"description\":\"$(printf 'd%.0s' $(seq 4097))\"}"
expect_error 400 invalid_description "description must be a string of at most 4096 bytes"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '{"description":"y","private":"yes"}'
expect_error 400 invalid_private "private must be a boolean"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $BOB" -d '{"description":"y"}'
expect_error 403 forbidden "publish scope required"
http GET /api/v1/packages/demo -H "Authorization: Bearer $ALICE"
expect_eq "$(echo "$BODY" | jq -c '[.description, .is_private]')" '["x",true]'

rm -f "$dir/registry.lock"
mkdir "$dir/registry.lock"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '{"description":"z","private":false}'
expect_eq "$STATUS" 500
expect_eq "$(echo "$BODY" | jq -r .error.code)" metadata_commit_failed
http GET /api/v1/packages/demo -H "Authorization: Bearer $ALICE"
expect_eq "$(echo "$BODY" | jq -c '[.description, .is_private]')" '["x",true]'
rmdir "$dir/registry.lock"
http PATCH /api/v1/packages/demo -H "Authorization: Bearer $ALICE" -d '{"private":false}'
expect_eq "$STATUS" 200

# 5. Owners.
http PUT /api/v1/packages/demo/owners/bob -H "Authorization: Bearer $ALICE"
expect_eq "$BODY" '{"owners":["alice","bob"]}'
http DELETE /api/v1/packages/demo/owners/bob -H "Authorization: Bearer $ALICE"
expect_eq "$BODY" '{"owners":["alice"]}'
http DELETE /api/v1/packages/demo/owners/alice -H "Authorization: Bearer $ALICE"
expect_error 409 last_owner "cannot remove the last owner"
http GET /api/v1/packages/demo/owners/bob -H "Authorization: Bearer $ALICE"
expect_error 405 method_not_allowed "owners supports GET/PUT/POST/DELETE"
http PUT /api/v1/packages/demo/owners/nobody -H "Authorization: Bearer $ALICE"
expect_error 404 not_found "user 'nobody' not found"
http PUT /api/v1/packages/nopkg/owners/bob
expect_error 404 not_found "package not found"

# 6. Yanking.
http POST /api/v1/packages/demo/1.10.0/yank -H "Authorization: Bearer $ALICE"
expect_eq "$BODY" '{"yanked":true}'
http POST /api/v1/packages/demo/1.10.0/yank -H "Authorization: Bearer $ALICE" -d '{"yanked":false}'
expect_eq "$BODY" '{"yanked":false}'
http GET '/api/v1/audit?action=package.un' -H "Authorization: Bearer $ADMIN"
expect_eq "$(echo "$BODY" | jq -c '[.audits[] | [.action, .target]]')" '[["package.unyank","demo@1.10.0"]]'
http POST /api/v1/packages/demo/9.9.9/yank -H "Authorization: Bearer $ALICE"
expect_error 404 not_found "release not found"

# 7. Statistics.
head="$(headers_of /api/v1/stats -H "Authorization: Bearer $ADMIN")"
echo "$head" | grep -q '^HTTP/1.1 200 ' || fail "stats: $head"
echo "$head" | grep -qx 'Cache-Control: no-cache' || fail "stats cache: $head"
tag="$(echo "$head" | sed -n 's/^ETag: //p')"
expect_eq "${#tag}" 34 "ETag length"
http GET /api/v1/stats -H "Authorization: Bearer $ADMIN"
expect_eq "$(echo "$BODY" | jq -c 'keys_unsorted')" '["packages","releases","yanked_releases","binary_variants","users","audit_entries"]'
head="$(headers_of /api/v1/stats -H "Authorization: Bearer $ADMIN" -H "If-None-Match: W/$tag")"
echo "$head" | grep -q '^HTTP/1.1 304 ' || fail "stats 304: $head"
echo "$head" | grep -qx 'Content-Length: 0' || fail "stats 304 body: $head"
echo "$head" | grep -q '^Content-Type:' && fail "stats 304 type: $head"
http POST /api/v1/stats -H "Authorization: Bearer $ADMIN"
expect_error 404 not_found "unknown API endpoint"
http POST /api/v1/stats -H "Authorization: Bearer $BOB"
expect_eq "$STATUS" 403
http POST /api/v1/stats
expect_eq "$STATUS" 401

# 8. Storage: demo 1.9.0 and zlib 1.0.0 share one blob; the variant has its own.
http GET /api/v1/admin/storage -H "Authorization: Bearer $ADMIN"
expect_eq "$BODY" '{"used_bytes":340,"quota_bytes":2147483648,"package_count":3}'

# 9. Audit query.
http POST /api/v1/auth/login -d '{"username":"bob","password":"wrong-one"}'
http GET '/api/v1/audit?limit=' -H "Authorization: Bearer $ADMIN"
expect_eq "$(echo "$BODY" | jq .limit)" 100
http GET '/api/v1/audit?limit=2001' -H "Authorization: Bearer $ADMIN"
expect_error 400 invalid_limit "limit must be an integer in [0, 2000]"
http GET '/api/v1/audit?offset=100001' -H "Authorization: Bearer $ADMIN"
expect_error 400 invalid_offset "offset must be a non-negative integer"
http GET '/api/v1/audit?outcome=denied' -H "Authorization: Bearer $ADMIN"
expect_eq "$(echo "$BODY" | jq -c '[.audits[].outcome] | unique')" '["denied"]'
expect_eq "$(echo "$BODY" | jq -c '[.audits[] | select(.action == "auth.login" and .actor == "bob")] | length')" 1
stop_registry

# Without a web root every asset is refused.
start_registry "$dir" --web-root ''
http GET /
expect_error 404 not_found "web UI root not configured"
http GET /app.js
expect_error 404 not_found "web UI root not configured"
stop_registry
