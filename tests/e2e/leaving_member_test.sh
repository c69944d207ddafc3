# Taking a leaving member's access away, step by step as the README tells an administrator: what
# each step ends, and what it leaves in force until the next one.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/publish_lib.sh"

start_with_publisher
add_user bob publisher
mkdir -p "$work/secret-lib" && echo 'int secret();' >"$work/secret-lib/secret.h"
tar -C "$work" -cf "$work/pkg.tar" secret-lib
http PUT /api/v1/packages/secret-lib/1.0.0 -H "Authorization: Bearer $PUB" -H 'x-package-private: true' \
    --data-binary "@$work/pkg.tar"
expect_eq "$STATUS" 201 "alice publishes $BODY"
session_of alice password1
alice_session=(-b "qel_session=$COOKIE")
session_of admin admin-secret
admin=(-b "qel_session=$COOKIE" -H "x-csrf-token: $CSRF")

# 1. Replaced with an unknown password and the reader role: her session ends at once, and her
# publishing token can no longer change anything.
http POST /api/v1/users "${admin[@]}" -d '{"username":"alice","password":"nobody-keeps-this-1","role":"reader"}'
expect_eq "$STATUS" 201
http GET /api/v1/auth/me "${alice_session[@]}"
expect_error 401 unauthorized "session expired or invalid"
blob_key="$(printf 'x' | sha256sum | cut -c1-64)"
while read -r method path body message; do
    http "$method" "$path" -H "Authorization: Bearer $PUB" --data-binary "$body"
    expect_eq "$STATUS" 403 "$method $path by the reader's token: $BODY"
    expect_eq "$(jq -r .error.message <<<"$BODY")" "${message//_/ }" "$method $path"
done <<EOF
PUT /api/v1/packages/secret-lib/1.0.1 @$work/pkg.tar publish_scope_required
PATCH /api/v1/packages/secret-lib {"description":"x"} publish_scope_required
POST /api/v1/packages/secret-lib/1.0.0/yank {"yanked":true} publish_scope_required
PUT /api/v1/packages/secret-lib/owners/bob {} publish_scope_required
PUT /api/v1/cas/blobs/$blob_key x publish_scope_required
POST /api/v1/workers {} publish_scope_required
EOF
# ... but it still reads the private package, until it is revoked.
status="$(curl -s -o "$work/download.tar" -w '%{http_code}' -H "Authorization: Bearer $PUB" \
    "$BASE/api/v1/packages/secret-lib/1.0.0/download")"
expect_eq "$status" 200 "the reader's token downloads the private package"
cmp -s "$work/pkg.tar" "$work/download.tar" || fail "the download differs from the upload"

# 2. The administrator finds her tokens among everyone's and revokes them.
http GET /api/v1/tokens "${admin[@]}"
ids="$(jq -r '.tokens[] | select(.username == "alice") | .token_id' <<<"$BODY")"
[ -n "$ids" ] || fail "the administrator's list shows no token of alice: $BODY"
for id in $ids; do
    http DELETE "/api/v1/tokens/$id" "${admin[@]}"
    expect_eq "$BODY" '{"revoked":true}'
done
http GET /api/v1/packages/secret-lib/1.0.0/download -H "Authorization: Bearer $PUB"
expect_error 401 unauthorized "token has been revoked"

# 3. The only owner goes once a successor is in; until then only administrators may change the package.
bob_token="$(token_of bob '["read","publish"]')"
http PATCH /api/v1/packages/secret-lib -H "Authorization: Bearer $bob_token" -d '{"description":"x"}'
expect_eq "$STATUS" 403 "a publisher changes a package that a reader owns"
http DELETE /api/v1/packages/secret-lib/owners/alice "${admin[@]}"
expect_error 409 last_owner "cannot remove the last owner"
http PUT /api/v1/packages/secret-lib/owners/bob "${admin[@]}"
expect_eq "$STATUS" 200
http DELETE /api/v1/packages/secret-lib/owners/alice "${admin[@]}"
expect_eq "$BODY" '{"owners":["bob"]}'
stop_registry
